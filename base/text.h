// Go-style text forms used in messages: %q quoting, %v list text, durations.
#pragma once

#include <chrono>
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

// A duration as Go's time.Duration prints it: "0s", "1.5µs", "100ms", "1.2s",
// "59.9s", "2m3.4s", "1h0m5s"; trailing zeros of the fraction are left out and
// units above the seconds appear from the first non-zero one on.
std::string durationText(std::chrono::nanoseconds d);

// d rounded to the nearest multiple of m (halfway cases away from zero); m <= 0
// leaves d unchanged.
std::chrono::nanoseconds roundDuration(std::chrono::nanoseconds d, std::chrono::nanoseconds m);

}  // namespace base
