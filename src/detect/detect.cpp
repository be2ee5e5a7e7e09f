#include "detect/detect.h"

#include <fcntl.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/fs.h"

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

// Up to limit bytes of a regular file. Git writes .git and HEAD as plain files;
// anything else (a FIFO, a device) would hang or never end, so it reads as absent.
std::optional<std::string> readRegular(const std::string& path, size_t limit) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string out;
  char buf[4096];
  while (out.size() <= limit) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
  return std::nullopt;
}

bool exists(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

std::string_view trim(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

// Decodes one code point; invalid bytes come back as U+FFFD, one byte long.
char32_t nextRune(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  size_t n = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
  char32_t r = n == 2 ? b & 0x1F : n == 3 ? b & 0x0F : b & 0x07;
  bool ok = n != 0 && i + n <= s.size();
  for (size_t k = 1; ok && k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    ok = (c & 0xC0) == 0x80;
    r = (r << 6) | (c & 0x3F);
  }
  if (ok) {
    char32_t min = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
    ok = r >= min && r <= 0x10FFFF && !(r >= 0xD800 && r <= 0xDFFF);
  }
  if (!ok) {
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
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return path;
  // Line by line as read: only an overlong line ends the reading, not a long file.
  constexpr size_t kMaxLine = 64 * 1024;
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  struct stat fst{};
  if (::fstat(fd.get(), &fst) != 0 || !S_ISREG(fst.st_mode)) return std::nullopt;
  std::string pending;
  bool eof = false;
  for (;;) {
    size_t nl = pending.find('\n');
    std::string line;
    if (nl != std::string::npos) {
      line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
    } else if (eof) {
      if (pending.empty()) return std::nullopt;
      line = std::move(pending);
      pending.clear();
    } else {
      if (pending.size() > kMaxLine) return std::nullopt;
      char buf[4096];
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      if (n == 0) eof = true;
      pending.append(buf, static_cast<size_t>(n > 0 ? n : 0));
      continue;
    }
    if (line.size() > kMaxLine) return std::nullopt;
    std::string_view t = trim(line);
    if (t.substr(0, 7) == "gitdir:") {
      std::string dir(trim(t.substr(7)));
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
  auto content = readRegular((fs::path(*gitDir) / "HEAD").string(), 64 * 1024);
  if (!content) return std::nullopt;
  std::string_view t = trim(*content);
  constexpr std::string_view kPrefix = "ref: refs/heads/";
  if (t.size() > kPrefix.size() && t.substr(0, kPrefix.size()) == kPrefix) return std::string(t.substr(kPrefix.size()));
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
