// The FROM scanner. A Dockerfile comes from outside, so only a regular file of a
// bounded size is read; lines are then split through a bounded buffer, and an
// over-long line stops the scan but keeps what was found before it, because
// forwarding can still use those.
// White space means Unicode white space (as in most tools' "fields" splitting),
// and letter case is compared in Unicode lower case.
#include "bundle/baseimages.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/text.h"
#include "bundle/bundle.h"
#include "bundle/dockerignore.h"
#include "compose/interpolate.h"

namespace zv::bundle {

const base::Error ErrTooLong = base::newError("token too long");

namespace {

constexpr size_t kReadChunk = 64 * 1024;
constexpr std::string_view kDockerImagePrefix = "docker-image://";

// Letter case compared as Unicode lower case.
bool equalFold(std::string_view a, std::string_view b) { return base::ToLower(a) == base::ToLower(b); }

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
  explicit FromScanner(const BuildArgs& args) : args_(args) {}

  // Feeds one line; comment lines vanish even inside a continued instruction.
  void line(std::string_view raw) {
    std::string_view l = base::TrimSpace(raw);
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
    std::vector<std::string_view> words = base::Fields(pending_);
    if (words.size() >= 2 && equalFold(words[0], "FROM")) {
      record(words);
      seenFrom_ = true;
    } else if (words.size() >= 2 && !seenFrom_ && equalFold(words[0], "ARG")) {
      declare(words);
    }
    pending_.clear();
    continuing_ = false;
  }

  // ARG NAME[=default] ... before the first FROM: the variables FROM lines may use.
  void declare(const std::vector<std::string_view>& words) {
    for (size_t i = 1; i < words.size(); ++i) {
      std::string_view w = words[i];
      const size_t eq = w.find('=');
      std::string name(w.substr(0, eq));
      std::optional<std::string> value;
      if (auto it = args_.find(name); it != args_.end() && it->second) {
        value = *it->second;
      } else if (eq != std::string_view::npos) {
        std::string_view d = w.substr(eq + 1);
        if (d.size() >= 2 && (d.front() == '"' || d.front() == '\'') && d.back() == d.front())
          d = d.substr(1, d.size() - 2);
        value = std::string(d);
      }
      meta_[std::move(name)] = std::move(value);
    }
  }

  // The reference with its variables filled in; nullopt when one has no value.
  std::optional<std::string> expand(std::string_view image) const {
    if (image.find('$') == std::string_view::npos) return std::string(image);
    bool blank = false;
    auto lookup = [this](std::string_view name) -> std::optional<std::string> {
      auto it = meta_.find(name);
      return it == meta_.end() ? std::nullopt : it->second;
    };
    auto r = compose::Substitute(image, lookup, [&blank](std::string_view, bool) { blank = true; });
    if (!r.ok() || blank || r->empty() || r->find('$') != std::string::npos) return std::nullopt;
    return std::move(*r);
  }

  void record(const std::vector<std::string_view>& words) {
    size_t i = 1;
    while (i < words.size() && words[i].starts_with("--")) ++i;
    if (i == words.size()) return;
    std::optional<std::string> image = expand(words[i]);
    std::string_view stage;
    if (i + 2 < words.size() && equalFold(words[i + 1], "AS")) stage = words[i + 2];
    if (image && !equalFold(*image, "scratch") && !stages_.contains(base::ToLower(*image)))
      refs_.push_back(std::move(*image));
    // Only later lines see this stage, so FROM base AS base still records base.
    if (!stage.empty()) stages_.insert(base::ToLower(stage));
  }

  const BuildArgs& args_;
  std::map<std::string, std::optional<std::string>, std::less<>> meta_;  // declared before the first FROM
  bool seenFrom_ = false;
  std::string pending_;
  bool continuing_ = false;
  std::set<std::string, std::less<>> stages_;
  std::vector<std::string> refs_;
};

}  // namespace

DockerfileScan dockerfileBases(base::Reader& in, const BuildArgs& args) {
  LineReader lines(in);
  FromScanner scanner(args);
  std::string line;
  while (lines.next(line)) scanner.line(line);
  if (!lines.error()) scanner.finish();
  return {scanner.take(), lines.error()};
}

DockerfileScan dockerfileBases(const base::Context& ctx, const std::string& path, const BuildArgs& args) {
  auto text = base::ReadRegularFile(ctx, path, kMaxDockerfile);
  if (!text.ok()) return {{}, text.error()};
  base::StringReader in(std::move(*text));
  return dockerfileBases(in, args);
}

base::Result<std::vector<BaseImage>> Context::BaseImages(const base::Context& ctx) const {
  std::set<std::string, std::less<>> additional;
  for (const AdditionalContext& ac : AdditionalContexts) additional.insert(ac.Name);

  DockerfileScan scan;
  if (!DockerfileInline.empty()) {
    base::StringReader in(DockerfileInline);
    scan = dockerfileBases(in, Args);
  } else {
    // An absolute path is read as it is; a relative one lies inside the context.
    std::string path = Dockerfile;
    if (!ContextDir.empty() && !Dockerfile.starts_with('/'))
      path = Dockerfile.empty() ? ContextDir : ContextDir + "/" + Dockerfile;
    scan = dockerfileBases(ctx, path.empty() ? path : CleanPath(path), Args);
  }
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
