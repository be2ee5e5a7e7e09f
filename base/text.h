// Go-style text forms used in messages: %q quoting and %v list text.
#pragma once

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

}  // namespace base
