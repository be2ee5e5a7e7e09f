// The .dockerignore matcher: reading the file's lines into cleaned patterns and
// deciding, the last matching pattern winning, whether a path is excluded.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zv::bundle {

// One pattern line as read from the file: the cleaned text ("!" kept in front of a
// negated pattern) and its 1-based line number.
struct IgnoreLine {
  std::string pattern;
  int line = 0;
  friend bool operator==(const IgnoreLine&, const IgnoreLine&) = default;
};

// Splits the file's content into pattern lines: a UTF-8 byte-order mark at the start
// is dropped, lines starting with "#" are comments, surrounding white space is
// trimmed, blank lines are skipped, patterns are cleaned as paths and lose a leading "/".
[[nodiscard]] std::vector<IgnoreLine> ReadIgnoreLines(std::string_view content);

// Lexical path cleaning with "/" separators: repeated slashes, "." elements and
// "x/.." pairs go away; an empty result is ".".
[[nodiscard]] std::string CleanPath(std::string_view path);

// A compiled set of patterns, applied in order.
class IgnoreMatcher {
 public:
  // Compiles the patterns; an invalid one fails with a message naming it.
  [[nodiscard]] static base::Result<IgnoreMatcher> Compile(const std::vector<std::string>& patterns);

  // True when the "/"-separated relative path, or one of its parent directories, is
  // excluded: the last pattern matching the path or a parent decides, "!" re-includes.
  bool matchesOrParentMatches(std::string_view path) const;

  // True when the matcher holds no pattern.
  bool empty() const { return patterns_.empty(); }

  // One compiled element of a pattern.
  struct Token {
    enum Kind : uint8_t { kLiteral, kAnyRune, kClass, kStar, kAnyStar, kSplit };
    Kind kind = kLiteral;
    bool negated = false;                               // kClass
    uint8_t byte = 0;                                   // kLiteral
    uint32_t jump = 0;                                  // kSplit: epsilon to i+1 and i+jump
    std::vector<std::pair<uint32_t, uint32_t>> ranges;  // kClass
  };

  struct Pattern {
    std::string text;        // cleaned, without "!"
    bool exclusion = false;  // written with "!": re-includes
    bool literal = false;    // no wildcard: compared as a string
    std::string literalText;
    std::vector<Token> tokens;
    int slashes = -1;  // when not -1, a path it matches has exactly this many "/"
    bool match(std::string_view path) const;
  };

 private:
  std::vector<Pattern> patterns_;
};

}  // namespace zv::bundle
