#include "detect/detect.h"

#include <filesystem>

#include "base/context.h"
#include "base/file_info.h"
#include "base/fs.h"
#include "base/text.h"

namespace zv::detect {
namespace {

namespace fs = std::filesystem;

std::string clean(const fs::path& p) {
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::optional<std::string> absoluteClean(const std::string& dir) {
  std::error_code ec;
  fs::path abs = fs::absolute(dir.empty() ? "." : dir, ec);
  if (ec) return std::nullopt;
  return clean(abs);
}

// Git writes .git and HEAD as small plain files; anything else (a FIFO, a
// device, a file over limit) reads as absent.
constexpr size_t kMaxGitFile = 1 << 20;
constexpr size_t kMaxHead = 64 * 1024;

std::optional<std::string> readRegular(const std::string& path, size_t limit) {
  auto content = base::ReadRegularFile(base::Context::Background(), path, limit);
  if (!content.ok()) return std::nullopt;
  return std::move(content).value();
}

bool exists(const std::string& p) { return base::Stat(p).ok(); }

// Decodes one code point; invalid bytes come back as U+FFFD, one byte long.
char32_t nextRune(std::string_view s, size_t& i) {
  uint32_t r = 0;
  size_t n = base::decodeRune(s, i, r);
  if (n == 0) {
    ++i;
    return 0xFFFD;
  }
  i += n;
  return r;
}

// Lower case as far as it matters for slugs: ASCII, plus the two non-ASCII
// code points whose lower-case form is ASCII (DOTTED CAPITAL I and KELVIN SIGN).
char32_t lowerForSlug(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r - 'A' + 'a';
  if (r == 0x0130) return 'i';
  if (r == 0x212A) return 'k';
  return r;
}

std::string trimHyphens(std::string s) {
  size_t a = s.find_first_not_of('-');
  if (a == std::string::npos) return {};
  size_t b = s.find_last_not_of('-');
  return s.substr(a, b - a + 1);
}

}  // namespace

std::optional<std::string> RepoRoot(const std::string& dir) {
  auto cur = absoluteClean(dir);
  if (!cur) return std::nullopt;
  std::string d = *cur;
  for (;;) {
    if (exists((fs::path(d) / ".git").string())) return d;
    std::string parent = fs::path(d).parent_path().string();
    if (parent.empty() || parent == d) return std::nullopt;
    d = parent;
  }
}

std::optional<std::string> resolveGitDir(const std::string& path) {
  auto st = base::Stat(path);
  if (!st.ok()) return std::nullopt;
  if (st->type == base::FileType::kDirectory) return path;
  auto content = readRegular(path, kMaxGitFile);
  if (!content) return std::nullopt;
  // Line by line: only an overlong line ends the reading, not a long file.
  constexpr size_t kMaxLine = 64 * 1024;
  std::string_view rest = *content;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (line.size() > kMaxLine) return std::nullopt;
    std::string_view t = base::TrimSpace(line);
    if (t.substr(0, 7) == "gitdir:") {
      std::string dir(base::TrimSpace(t.substr(7)));
      if (dir.empty()) return std::nullopt;
      if (fs::path(dir).is_absolute()) return clean(dir);
      return clean(fs::path(path).parent_path() / dir);
    }
  }
  return std::nullopt;
}

std::optional<std::string> Branch(const std::string& dir) {
  auto root = RepoRoot(dir);
  if (!root) return std::nullopt;
  auto gitDir = resolveGitDir((fs::path(*root) / ".git").string());
  if (!gitDir) return std::nullopt;
  auto content = readRegular((fs::path(*gitDir) / "HEAD").string(), kMaxHead);
  if (!content) return std::nullopt;
  std::string_view t = base::TrimSpace(*content);
  constexpr std::string_view kPrefix = "ref: refs/heads/";
  if (t.size() > kPrefix.size() && t.substr(0, kPrefix.size()) == kPrefix)
    return std::string(t.substr(kPrefix.size()));
  return std::nullopt;
}

std::string Slugify(std::string_view text) {
  std::string out;
  bool lastSep = false;
  for (size_t i = 0; i < text.size();) {
    char32_t r = lowerForSlug(nextRune(text, i));
    if ((r >= 'a' && r <= 'z') || (r >= '0' && r <= '9')) {
      out.push_back(static_cast<char>(r));
      lastSep = false;
    } else if (!out.empty() && !lastSep) {
      out.push_back('-');
      lastSep = true;
    }
  }
  out = trimHyphens(std::move(out));
  if (out.size() <= 63) return out;
  return trimHyphens(out.substr(0, 63));
}

std::string AppName(const std::string& dir) {
  std::string base = RepoRoot(dir).value_or(dir);
  auto abs = absoluteClean(base);
  if (!abs) return {};
  return Slugify(fs::path(*abs).filename().string());
}

std::string Deployment(const std::string& dir) {
  auto b = Branch(dir);
  return b ? Slugify(*b) : std::string();
}

}  // namespace zv::detect
