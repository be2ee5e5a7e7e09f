// The FROM scanner. Lines are read through a bounded buffer so a file without line
// feeds cannot grow memory past one line's limit; an over-long line stops the scan
// but keeps what was found before it, because forwarding can still use those.
// White space means Unicode white space (as in most tools' "fields" splitting);
// letter case is compared in ASCII, which is all image references and stage
// names can hold.
#include "bundle/baseimages.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/fs.h"
#include "bundle/bundle.h"
#include "bundle/dockerignore.h"

namespace zv::bundle {

const base::Error ErrTooLong = base::newError("token too long");

namespace {

using base::Fd;

constexpr size_t kReadChunk = 64 * 1024;
constexpr std::string_view kDockerImagePrefix = "docker-image://";

// Byte length of the white-space rune starting at s[i], or 0.
size_t spaceAt(std::string_view s, size_t i) {
  auto u = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = u(i);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  size_t left = s.size() - i;
  if (c == 0xC2 && left >= 2 && (u(i + 1) == 0x85 || u(i + 1) == 0xA0)) return 2;  // NEL, NBSP
  if (left < 3) return 0;
  unsigned char c1 = u(i + 1), c2 = u(i + 2);
  if (c == 0xE1) return c1 == 0x9A && c2 == 0x80 ? 3 : 0;  // U+1680
  if (c == 0xE3) return c1 == 0x80 && c2 == 0x80 ? 3 : 0;  // U+3000
  if (c != 0xE2) return 0;
  if (c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;
  if (c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
  return 0;
}

// Byte length of the white-space rune ending s, or 0.
size_t spaceBefore(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n)
    if (spaceAt(s, s.size() - n) == n) return n;
  return 0;
}

std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    size_t n = spaceAt(s, 0);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    size_t n = spaceBefore(s);
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    size_t n = spaceAt(s, i);
    if (n == 0) {
      if (start == std::string_view::npos) start = i;
      ++i;
      continue;
    }
    if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
    start = std::string_view::npos;
    i += n;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerASCII(c);
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  return true;
}

// Splits a byte stream into lines at line feeds, holding at most one line (plus a
// read chunk) in memory.
class LineReader {
 public:
  explicit LineReader(base::Reader& in) : in_(in) {}

  // Sets line and returns true for the next line; false at the end or on error().
  bool next(std::string& line) {
    for (;;) {
      size_t nl = buf_.find('\n', scanned_);
      if (nl != std::string::npos) {
        if (tooLong(nl)) return fail(ErrTooLong);
        line.assign(buf_, start_, nl - start_);
        start_ = scanned_ = nl + 1;
        return true;
      }
      scanned_ = buf_.size();
      // One byte more than the limit may still be the carriage return of a line.
      if (buf_.size() - start_ > kMaxDockerfileLine + 1) return fail(ErrTooLong);
      if (eof_) {
        if (start_ == buf_.size()) return false;
        if (tooLong(buf_.size())) return fail(ErrTooLong);
        line.assign(buf_, start_, std::string::npos);
        start_ = scanned_ = buf_.size();
        return true;
      }
      buf_.erase(0, start_);
      scanned_ -= start_;
      start_ = 0;
      size_t old = buf_.size();
      buf_.resize(old + kReadChunk);
      base::Result<size_t> got = in_.read(buf_.data() + old, kReadChunk);
      if (!got.ok()) {
        buf_.resize(old);
        return fail(got.error());
      }
      buf_.resize(old + *got);
      if (*got == 0) eof_ = true;
    }
  }

  const base::Error& error() const { return err_; }

 private:
  // The current line ends at `end`; a carriage return before that does not count.
  bool tooLong(size_t end) const {
    size_t n = end - start_;
    if (n > 0 && buf_[end - 1] == '\r') --n;
    return n > kMaxDockerfileLine;
  }

  bool fail(base::Error e) {
    err_ = std::move(e);
    return false;
  }

  base::Reader& in_;
  std::string buf_;
  size_t start_ = 0;    // first byte of the current line
  size_t scanned_ = 0;  // bytes before this hold no line feed of the current line
  bool eof_ = false;
  base::Error err_;
};

class FromScanner {
 public:
  // Feeds one line; comment lines vanish even inside a continued instruction.
  void line(std::string_view raw) {
    std::string_view l = trim(raw);
    if (!l.empty() && l.front() == '#') return;
    if (!l.empty() && l.back() == '\\') {
      l.remove_suffix(1);
      pending_.append(l);
      pending_.push_back(' ');
      continuing_ = true;
      return;
    }
    pending_.append(l);
    process();
  }

  // Processes an instruction left open by a final backslash.
  void finish() {
    if (continuing_) process();
  }

  std::vector<std::string> take() { return std::move(refs_); }

 private:
  void process() {
    std::vector<std::string_view> words = fields(pending_);
    if (words.size() >= 2 && equalFold(words[0], "FROM")) record(words);
    pending_.clear();
    continuing_ = false;
  }

  void record(const std::vector<std::string_view>& words) {
    size_t i = 1;
    while (i < words.size() && words[i].starts_with("--")) ++i;
    if (i == words.size()) return;
    std::string_view image = words[i];
    std::string_view stage;
    if (i + 2 < words.size() && equalFold(words[i + 1], "AS")) stage = words[i + 2];
    if (!equalFold(image, "scratch") && image.find('$') == std::string_view::npos &&
        !stages_.contains(lower(image)))
      refs_.emplace_back(image);
    // Only later lines see this stage, so FROM base AS base still records base.
    if (!stage.empty()) stages_.insert(lower(stage));
  }

  std::string pending_;
  bool continuing_ = false;
  std::set<std::string, std::less<>> stages_;
  std::vector<std::string> refs_;
};

// Reads a descriptor; errors name the file like the open error does.
class FileReader final : public base::Reader {
 public:
  FileReader(int fd, const std::string& path) : fd_(fd), path_(path) {}
  base::Result<size_t> read(char* buf, size_t n) override {
    for (;;) {
      ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return base::pathError("read", path_, errno);
    }
  }

 private:
  int fd_;
  const std::string& path_;
};

}  // namespace

DockerfileScan dockerfileBases(base::Reader& in) {
  LineReader lines(in);
  FromScanner scanner;
  std::string line;
  while (lines.next(line)) scanner.line(line);
  if (!lines.error()) scanner.finish();
  return {scanner.take(), lines.error()};
}

DockerfileScan dockerfileBases(const std::string& path) {
  int raw;
  // O_NONBLOCK only for the open: a FIFO without a writer must not hang the
  // scan (it reads as empty).
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return {{}, base::pathError("open", path, errno)};
  Fd fd(raw);
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) < 0)
    return {{}, base::pathError("read", path, errno)};
  FileReader reader(fd.get(), path);
  return dockerfileBases(reader);
}

base::Result<std::vector<BaseImage>> Context::BaseImages() const {
  std::set<std::string, std::less<>> additional;
  for (const AdditionalContext& ac : AdditionalContexts) additional.insert(ac.Name);

  std::string path = Dockerfile;
  if (!ContextDir.empty()) path = Dockerfile.empty() ? ContextDir : ContextDir + "/" + Dockerfile;
  DockerfileScan scan = dockerfileBases(path.empty() ? path : CleanPath(path));
  if (scan.err) return scan.err;

  std::vector<BaseImage> out;
  std::set<std::string, std::less<>> taken;
  for (std::string& ref : scan.refs) {
    // A FROM naming an additional context is built from that context instead.
    if (additional.contains(ref) || !taken.insert(ref).second) continue;
    out.push_back({ref, ref});
  }
  for (const AdditionalContext& ac : AdditionalContexts) {
    std::string_view ref = ac.Reference;
    if (ac.Local || !ref.starts_with(kDockerImagePrefix) || ref.size() == kDockerImagePrefix.size()) continue;
    out.push_back({ac.Name, std::string(ref.substr(kDockerImagePrefix.size()))});
  }
  return out;
}

}  // namespace zv::bundle
