// Go-style text forms used in messages: %q quoting, %v list text, durations.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// A double-quoted string literal with escapes, as Go's %q / strconv.Quote writes it:
// printable runes kept, \a \b \f \n \r \t \v \\ \" escaped, other control and
// non-printable runes as \xNN, \uNNNN or \UNNNNNNNN, invalid UTF-8 bytes as \xNN.
std::string quote(std::string_view s);

// A list as %v prints it: elements in square brackets separated by blanks.
std::string listText(const std::vector<std::string>& items);

// Decodes one UTF-8 rune at s[i] into r; returns its length, or 0 for an
// invalid, overlong, surrogate or truncated sequence.
size_t decodeRune(std::string_view s, size_t i, uint32_t& r);

// Appends s as a JSON string as the platform's tools write it: ", \, \b, \f,
// \n, \r, \t escaped, other controls and the HTML-significant <, >, & as
// \u00XX, U+2028/U+2029 escaped, invalid UTF-8 replaced by \ufffd.
void appendJSONString(std::string& out, std::string_view s);

// True for the runes Go's unicode.IsSpace accepts: \t \n \v \f \r, blank,
// U+0085, U+00A0, U+1680, U+2000–U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool IsSpace(uint32_t rune);

// s without leading and trailing white space (IsSpace), as Go's strings.TrimSpace.
std::string_view TrimSpace(std::string_view s);

// The runs of s between white space (IsSpace), as Go's strings.Fields.
std::vector<std::string_view> Fields(std::string_view s);

// items joined with sep between them.
std::string Join(const std::vector<std::string>& items, std::string_view sep);

// bytes as lower-case hexadecimal digits, two per byte.
std::string HexLower(std::string_view bytes);

// s in lower case: Unicode case mapping rune by rune (from the C.UTF-8 locale
// when the system has it, ASCII otherwise); invalid UTF-8 bytes are kept as they are.
std::string ToLower(std::string_view s);

// Appends rune encoded as UTF-8; a surrogate or a value past U+10FFFF becomes U+FFFD.
void AppendRune(std::string& out, uint32_t rune);

// True when s is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool ValidUTF8(std::string_view s);

// s with control characters (C0, DEL, C1), the bidirectional controls
// (U+202A–U+202E, U+2066–U+2069) and invalid UTF-8 bytes written as quote()
// writes them (\n, \r, \t, \x1b, \u0085, \u202e, \xff) and everything else
// byte for byte, without surrounding quotes: for outside text printed to a
// terminal. keepTabs leaves tabs as they are (log lines keep their columns).
std::string EscapeControls(std::string_view s, bool keepTabs = false);

// True for the runes EscapeControls escapes: C0, DEL, C1 and the bidirectional controls.
bool IsControlOrBidi(uint32_t rune);

// A duration as Go's time.Duration prints it: "0s", "1.5µs", "100ms", "1.2s",
// "59.9s", "2m3.4s", "1h0m5s"; trailing zeros of the fraction are left out and
// units above the seconds appear from the first non-zero one on.
std::string durationText(std::chrono::nanoseconds d);

// d rounded to the nearest multiple of m (halfway cases away from zero); m <= 0
// leaves d unchanged.
std::chrono::nanoseconds roundDuration(std::chrono::nanoseconds d, std::chrono::nanoseconds m);

}  // namespace base
