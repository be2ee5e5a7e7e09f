// .dockerignore matching.
//
// Patterns follow the Go filepath.Match grammar that Docker documents ("*", "?",
// "[...]" classes with "^" negation and ranges, "\" escapes) plus "**", which matches
// any number of directories including none ("**/" is one unit; a trailing "**"
// matches everything below). Each pattern compiles to a small token program that is
// run as an NFA over the path's bytes, so matching time is bounded by
// pattern length × path length whatever the input (no backtracking blow-up).
// A pattern excludes a path when it matches the path itself or one of its parent
// directories; patterns are applied in order and the last one that matches decides.
#include "bundle/dockerignore.h"

#include <algorithm>
#include <array>

#include "base/text.h"

namespace zv::bundle {
namespace {

// The rune at s[p] and its length; an invalid or truncated sequence counts as
// one byte standing for U+FFFD.
std::pair<uint32_t, size_t> decodeRune(std::string_view s, size_t p) {
  uint32_t r = 0;
  size_t n = base::decodeRune(s, p, r);
  if (n == 0) return {0xFFFD, 1};
  return {r, n};
}

base::Error badPattern(std::string_view pattern, std::string_view reason) {
  return base::errorf("syntax error in pattern {}: {}", base::quote(pattern), reason);
}

using Token = IgnoreMatcher::Token;

Token makeToken(Token::Kind kind) {
  Token t;
  t.kind = kind;
  return t;
}

// Reads one class member character (escape allowed) at s[i].
base::Result<uint32_t> classChar(std::string_view pattern, std::string_view s, size_t& i) {
  if (i >= s.size()) return badPattern(pattern, "unterminated character class");
  if (s[i] == '-') return badPattern(pattern, "unescaped \"-\" in character class");
  if (s[i] == ']') return badPattern(pattern, "empty character class");
  if (s[i] == '\\') {
    ++i;
    if (i >= s.size()) return badPattern(pattern, "unterminated character class");
  }
  auto [cp, len] = decodeRune(s, i);
  if (cp == 0xFFFD && len == 1 && static_cast<unsigned char>(s[i]) >= 0x80)
    return badPattern(pattern, "invalid UTF-8 in character class");
  i += len;
  return cp;
}

// Parses a class starting after "[" at s[i]; leaves i after the closing "]".
base::Result<Token> parseClass(std::string_view pattern, std::string_view s, size_t& i) {
  Token t = makeToken(Token::kClass);
  if (i < s.size() && s[i] == '^') {
    t.negated = true;
    ++i;
  }
  for (;;) {
    if (i >= s.size()) return badPattern(pattern, "unterminated character class");
    if (s[i] == ']' && !t.ranges.empty()) {
      ++i;
      return t;
    }
    ZV_ASSIGN_OR_RETURN(uint32_t lo, classChar(pattern, s, i));
    uint32_t hi = lo;
    if (i < s.size() && s[i] == '-') {
      ++i;
      ZV_ASSIGN_OR_RETURN(hi, classChar(pattern, s, i));
      if (hi < lo) return badPattern(pattern, "reversed range in character class");
    }
    t.ranges.emplace_back(lo, hi);
  }
}

void pushLiteral(std::vector<Token>& out, std::string_view bytes) {
  for (char c : bytes) {
    Token t = makeToken(Token::kLiteral);
    t.byte = static_cast<uint8_t>(c);
    out.push_back(std::move(t));
  }
}

base::Result<IgnoreMatcher::Pattern> compilePattern(std::string text, bool exclusion) {
  IgnoreMatcher::Pattern p;
  p.exclusion = exclusion;
  std::string_view s = text;
  std::vector<Token> tokens;
  bool literal = true;
  std::string literalText;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '*') {
      literal = false;
      if (i + 1 < s.size() && s[i + 1] == '*') {
        i += 2;
        if (i < s.size() && s[i] == '/') ++i;
        if (i == s.size()) {
          tokens.push_back(makeToken(Token::kAnyStar));
        } else {
          // "(.*/)?": either nothing, or anything ending in a slash.
          Token split = makeToken(Token::kSplit);
          split.jump = 3;
          tokens.push_back(std::move(split));
          tokens.push_back(makeToken(Token::kAnyStar));
          pushLiteral(tokens, "/");
        }
      } else {
        ++i;
        tokens.push_back(makeToken(Token::kStar));
      }
    } else if (c == '?') {
      literal = false;
      ++i;
      tokens.push_back(makeToken(Token::kAnyRune));
    } else if (c == '\\') {
      ++i;
      if (i >= s.size()) return badPattern(text, "trailing backslash");
      auto [cp, len] = decodeRune(s, i);
      (void)cp;
      pushLiteral(tokens, s.substr(i, len));
      literalText.append(s.substr(i, len));
      i += len;
    } else if (c == '[') {
      literal = false;
      ++i;
      ZV_ASSIGN_OR_RETURN(Token t, parseClass(text, s, i));
      tokens.push_back(std::move(t));
    } else {
      pushLiteral(tokens, s.substr(i, 1));
      literalText.push_back(c);
      ++i;
    }
  }
  p.literal = literal;
  p.literalText = std::move(literalText);
  // Without "**" or a class (which may match "/"), every "/" of a match is one of
  // the pattern's own.
  p.slashes = 0;
  for (const Token& t : tokens) {
    if (t.kind == Token::kAnyStar || t.kind == Token::kClass || t.kind == Token::kSplit) {
      p.slashes = -1;
      break;
    }
    if (t.kind == Token::kLiteral && t.byte == '/') ++p.slashes;
  }
  p.tokens = std::move(tokens);
  p.text = std::move(text);
  return p;
}

bool classMatches(const Token& t, uint32_t cp) {
  bool in = false;
  for (auto [lo, hi] : t.ranges)
    if (lo <= cp && cp <= hi) {
      in = true;
      break;
    }
  return in != t.negated;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      while (r < n && path[r] != '/') out.push_back(path[r++]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::vector<IgnoreLine> ReadIgnoreLines(std::string_view content) {
  std::vector<IgnoreLine> out;
  int lineNo = 0;
  size_t pos = 0;
  while (pos < content.size()) {
    size_t nl = content.find('\n', pos);
    std::string_view line =
        content.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? content.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (lineNo == 0 && line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
    ++lineNo;
    if (line.starts_with('#')) continue;
    line = base::TrimSpace(line);
    if (line.empty()) continue;
    const bool invert = line[0] == '!';
    if (invert) line = base::TrimSpace(line.substr(1));
    std::string pattern;
    if (!line.empty()) {
      pattern = CleanPath(line);
      if (pattern.size() > 1 && pattern[0] == '/') pattern.erase(0, 1);
    }
    if (invert) pattern = "!" + pattern;
    out.push_back({std::move(pattern), lineNo});
  }
  return out;
}

base::Result<IgnoreMatcher> IgnoreMatcher::Compile(const std::vector<std::string>& patterns) {
  IgnoreMatcher m;
  for (const std::string& raw : patterns) {
    std::string_view t = base::TrimSpace(raw);
    if (t.empty()) continue;
    std::string p = CleanPath(t);
    bool exclusion = false;
    if (p[0] == '!') {
      if (p.size() == 1) return base::newError("illegal exclusion pattern: \"!\"");
      exclusion = true;
      p.erase(0, 1);
    }
    ZV_ASSIGN_OR_RETURN(Pattern compiled, compilePattern(std::move(p), exclusion));
    m.patterns_.push_back(std::move(compiled));
  }
  return m;
}

bool IgnoreMatcher::Pattern::match(std::string_view s) const {
  if (literal) return s == literalText;
  if (slashes >= 0 && std::count(s.begin(), s.end(), '/') != slashes) return false;
  // Rows of reachable token states for positions p..p+4 (a rune is at most 4 bytes).
  const size_t T = tokens.size();
  const size_t N = s.size();
  uint8_t small[320];
  std::vector<uint8_t> large;
  uint8_t* cells = small;
  if (5 * (T + 1) > sizeof small) {
    large.resize(5 * (T + 1));
    cells = large.data();
  } else {
    std::fill(small, small + 5 * (T + 1), 0);
  }
  std::array<uint8_t*, 5> rows;
  for (size_t k = 0; k < 5; ++k) rows[k] = cells + k * (T + 1);
  rows[0][0] = 1;
  for (size_t p = 0; p <= N; ++p) {
    uint8_t* row = rows[p % 5];
    bool any = false;
    for (size_t i = 0; i < T; ++i) {
      if (!row[i]) continue;
      any = true;
      const Token& t = tokens[i];
      switch (t.kind) {
        case Token::kSplit:
          row[i + 1] = 1;
          row[i + t.jump] = 1;
          break;
        case Token::kStar:
          row[i + 1] = 1;
          if (p < N && s[p] != '/') rows[(p + decodeRune(s, p).second) % 5][i] = 1;
          break;
        case Token::kAnyStar:
          row[i + 1] = 1;
          if (p < N) rows[(p + decodeRune(s, p).second) % 5][i] = 1;
          break;
        case Token::kLiteral:
          if (p < N && static_cast<uint8_t>(s[p]) == t.byte) rows[(p + 1) % 5][i + 1] = 1;
          break;
        case Token::kAnyRune:
          if (p < N && s[p] != '/') rows[(p + decodeRune(s, p).second) % 5][i + 1] = 1;
          break;
        case Token::kClass:
          if (p < N) {
            auto [cp, len] = decodeRune(s, p);
            if (classMatches(t, cp)) rows[(p + len) % 5][i + 1] = 1;
          }
          break;
      }
    }
    if (p == N) return row[T] != 0;
    std::fill(row, row + T + 1, 0);
    if (!any) {
      bool ahead = false;
      for (size_t k = 1; k < 5 && !ahead; ++k)
        for (size_t i = 0; i <= T && !ahead; ++i) ahead = rows[(p + k) % 5][i] != 0;
      if (!ahead) return false;
    }
  }
  return false;
}

bool IgnoreMatcher::matchesOrParentMatches(std::string_view path) const {
  bool matched = false;
  for (const Pattern& pat : patterns_) {
    // Only a pattern that could change the outcome needs evaluating.
    if (pat.exclusion != matched) continue;
    bool m = pat.match(path);
    if (!m) {
      for (size_t slash = path.find('/'); slash != std::string_view::npos;
           slash = path.find('/', slash + 1)) {
        if (pat.match(path.substr(0, slash))) {
          m = true;
          break;
        }
      }
    }
    if (m) matched = !pat.exclusion;
  }
  return matched;
}

}  // namespace zv::bundle
