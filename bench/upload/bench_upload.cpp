// Uploads a generated bundle (in-memory context archives plus an image archive
// file) with zv::upload::Bundle and, side by side, streams the same multipart
// body from a file with `curl -X POST -T body` (curl reads it as it sends, as
// zv does; --data-binary would load it whole first) to the same route of a
// zv-devplatform process on loopback. Rounds alternate which side goes first.
// Prints each round's times and the body size, throughput of both, the ratio,
// and zv's peak resident memory against the "in-memory bundle + 32 MiB" bound
// (the image file must be streamed, never loaded).
//
//   bench_upload [--memory-mib N] [--image-mib N] [--contexts N] [--repeat N] [--dir DIR] [--spill]
//
// --spill keeps the context archives in temporary files, as packs over 64 MiB are
// kept, instead of memory.
//
// Archives are gzip members of stored deflate blocks around a one-file tar, so
// the platform's check (inflate, SHA-256 of the tar stream) accepts them and the
// body size is what the options say.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <zlib.h>

#include "archive/spill.h"
#include "base/context.h"
#include "upload/upload.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int64_t kMiB = 1 << 20;

struct Rng {
  uint64_t s;
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
};

// A tar stream of one file of `size` bytes, gzip-compressed with stored blocks,
// handed out in pieces; returns the tar stream's SHA-256.
std::string makeArchive(int64_t size, uint64_t seed, const std::function<void(const char*, size_t)>& out) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  z_stream zs{};
  deflateInit2(&zs, 0, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::vector<unsigned char> zbuf(4 * kMiB);
  auto feed = [&](const char* p, size_t n, bool last) {
    EVP_DigestUpdate(md, p, n);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p));
    zs.avail_in = static_cast<uInt>(n);
    do {
      zs.next_out = zbuf.data();
      zs.avail_out = static_cast<uInt>(zbuf.size());
      deflate(&zs, last ? Z_FINISH : Z_NO_FLUSH);
      out(reinterpret_cast<const char*>(zbuf.data()), zbuf.size() - zs.avail_out);
    } while (zs.avail_out == 0 || zs.avail_in > 0);
  };

  char header[512] = {};
  std::snprintf(header, 100, "data.bin");
  std::snprintf(header + 100, 8, "%07o", 0644);
  std::snprintf(header + 108, 8, "%07o", 0);
  std::snprintf(header + 116, 8, "%07o", 0);
  std::snprintf(header + 124, 12, "%011llo", static_cast<unsigned long long>(size));
  std::snprintf(header + 136, 12, "%011o", 0);
  header[156] = '0';
  std::memcpy(header + 257, "ustar", 6);
  std::memcpy(header + 263, "00", 2);
  std::memset(header + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : header) sum += c;
  std::snprintf(header + 148, 8, "%06o", sum);
  header[155] = ' ';
  feed(header, sizeof header, false);

  Rng rng{seed | 1};
  std::vector<char> data(kMiB);
  for (int64_t left = size; left > 0;) {
    size_t n = static_cast<size_t>(std::min<int64_t>(left, kMiB));
    for (size_t i = 0; i + 8 <= n; i += 8) {
      uint64_t v = rng.next();
      std::memcpy(data.data() + i, &v, 8);
    }
    feed(data.data(), n, false);
    left -= static_cast<int64_t>(n);
  }
  std::vector<char> tail(static_cast<size_t>((512 - size % 512) % 512 + 1024), 0);
  feed(tail.data(), tail.size(), true);
  deflateEnd(&zs);

  unsigned char dg[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(md, dg, &len);
  EVP_MD_CTX_free(md);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", dg[i]);
  return hex;
}

int64_t statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atoll(line.c_str() + std::strlen(field));
  return -1;
}

// Resets the peak resident size that VmHWM reports.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Platform {
  pid_t pid = -1;
  std::string url, token;
};

Platform startPlatform() {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(1);
  Platform p;
  p.pid = ::fork();
  if (p.pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execl(ZV_DEVPLATFORM_BINARY, ZV_DEVPLATFORM_BINARY, "--listen", "127.0.0.1:0", "--step-ms", "20",
            static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  ::close(fds[1]);
  std::string text;
  char c;
  int lines = 0;
  while (lines < 2 && ::read(fds[0], &c, 1) == 1) {
    if (c == '\n') ++lines;
    text += c;
  }
  ::close(fds[0]);
  size_t nl = text.find('\n');
  p.url = text.substr(0, nl);
  p.token = text.substr(nl + 1, text.size() - nl - 2);
  return p;
}

// Runs argv; returns (wall seconds, peak RSS KiB of the child, its stdout).
struct Run {
  double seconds = 0;
  long maxRssKiB = 0;
  std::string out;
};

Run runChild(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(1);
  auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    std::_Exit(127);
  }
  ::close(fds[1]);
  Run r;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.maxRssKiB = ru.ru_maxrss;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t memoryMiB = 511, imageMiB = 512;
  int contexts = 4, repeat = 3;
  bool spill = false;
  std::string dirArg;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--memory-mib")
      memoryMiB = std::atoll(next().c_str());
    else if (a == "--image-mib")
      imageMiB = std::atoll(next().c_str());
    else if (a == "--contexts")
      contexts = std::atoi(next().c_str());
    else if (a == "--repeat")
      repeat = std::atoi(next().c_str());
    else if (a == "--dir")
      dirArg = next();
    else if (a == "--spill")
      spill = true;
    else {
      fmt::print(stderr,
                 "usage: bench_upload [--memory-mib N] [--image-mib N] [--contexts N] [--repeat N] [--dir "
                 "DIR] [--spill]\n");
      return 2;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  fs::path dir = dirArg.empty() ? fs::temp_directory_path() / fmt::format("zv-bench-upload-{}", ::getpid())
                                : fs::path(dirArg);
  fs::create_directories(dir);

  // The bundle.
  zv::bundle::Bundle b;
  b.ComposeYAML = "services:\n";
  for (int i = 0; i < contexts; ++i) {
    zv::bundle::Context c;
    c.Service = fmt::format("c{}", i);
    c.Dockerfile = "Dockerfile";
    // With --spill the archives live in temporary files, as packs over 64 MiB do.
    zv::archive::SpillOutput archive(spill ? 0 : SIZE_MAX, dir.string());
    c.SHA256 = makeArchive(memoryMiB * kMiB / contexts, 1000 + i, [&](const char* p, size_t n) {
      if (!archive.write(std::string_view(p, n)).ok()) std::exit(1);
    });
    if (archive.inFile())
      c.TarGz = archive.takeFile();
    else
      c.TarGz = archive.takeMemory();
    b.ComposeYAML += fmt::format("  {}:\n    build:\n      context: ./{}\n", c.Service, c.Service);
    b.Contexts.push_back(std::move(c));
  }
  b.ComposeYAML += "  img:\n    image: registry.example/img:1\n";
  const std::string imagePath = (dir / "img.tar.gz").string();
  std::string imageDigest;
  {
    std::ofstream f(imagePath, std::ios::binary);
    imageDigest = makeArchive(imageMiB * kMiB, 7,
                              [&](const char* p, size_t n) { f.write(p, static_cast<std::streamsize>(n)); });
  }
  const std::vector<zv::upload::ForwardedImage> images = {
      {"img", "registry.example/img:1", imageDigest, imagePath}};
  int64_t inMemory = static_cast<int64_t>(b.ComposeYAML.size());
  for (const auto& c : b.Contexts)
    if (!c.TarGz.inFile()) inMemory += static_cast<int64_t>(c.TarGz.size());

  // The same body for curl, written once.
  const std::string boundary(60, 'b');
  auto manifestJSON = zv::upload::encodeManifest(zv::upload::newManifest(b, images, "main", true));
  const std::string bodyPath = (dir / "body").string();
  int64_t bodySize = 0;
  {
    int fd = ::open(bodyPath.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    base::FdWriter w(fd);
    zv::upload::counter c(&w, 0, {});
    if (!zv::upload::writeBody(c, boundary, *manifestJSON, b, images).ok()) return 1;
    ::close(fd);
    bodySize = c.n;
  }

  Platform platform = startPlatform();
  if (platform.url.empty()) {
    fmt::print(stderr, "bench_upload: the dev platform did not start\n");
    return 1;
  }
  const std::string headerFile = (dir / "headers").string();
  std::ofstream(headerFile) << "Authorization: Bearer " << platform.token << "\n"
                            << "Content-Type: multipart/form-data; boundary=" << boundary << "\n";
  const std::string route = platform.url + "/applications/web/bundle";
  auto client = zvclient::client::Client::New(platform.url, platform.token);

  fmt::print("body: {:.1f} MiB ({} contexts, {:.1f} MiB in memory, image file {:.1f} MiB)\n",
             double(bodySize) / kMiB, contexts, double(inMemory) / kMiB, double(imageMiB));
  double bestZv = 1e9, bestCurl = 1e9;
  int64_t peakKiB = 0, baseKiB = 0;
  long curlRssKiB = 0;
  auto runZv = [&](int64_t& reports, int64_t& lastSent) -> double {
    baseKiB = statusKiB("VmRSS:");
    resetPeak();
    auto start = Clock::now();
    auto d = zv::upload::Bundle(base::Context::Background(), client, "web", "main", "", b, images, true,
                                [&](int64_t sent, int64_t) {
                                  ++reports;
                                  lastSent = sent;
                                });
    double zvSec = std::chrono::duration<double>(Clock::now() - start).count();
    peakKiB = std::max(peakKiB, statusKiB("VmHWM:"));
    if (!d.ok()) {
      fmt::print(stderr, "bench_upload: zv upload failed: {}\n", d.error().message());
      std::exit(1);
    }
    return zvSec;
  };
  auto runCurl = [&]() -> double {
    Run curl = runChild({"curl", "-s", "-S", "-o", "/dev/null", "-w", "%{http_code}", "-H", "@" + headerFile,
                         "-H", "Expect:", "-X", "POST", "-T", bodyPath, route});
    if (curl.out != "201") {
      fmt::print(stderr, "bench_upload: curl got status {}\n", curl.out);
      std::exit(1);
    }
    curlRssKiB = std::max(curlRssKiB, curl.maxRssKiB);
    return curl.seconds;
  };
  // Warm-up: one untimed run of each side, so both find the image file and the
  // body in the page cache.
  {
    int64_t reports = 0, lastSent = 0;
    (void)runZv(reports, lastSent);
    (void)runCurl();
    peakKiB = 0;
  }
  for (int round = 0; round < repeat; ++round) {
    int64_t reports = 0, lastSent = 0;
    double zvSec = 0, curlSec = 0;
    if (round % 2 == 0) {
      zvSec = runZv(reports, lastSent);
      curlSec = runCurl();
    } else {
      curlSec = runCurl();
      zvSec = runZv(reports, lastSent);
    }
    bestZv = std::min(bestZv, zvSec);
    bestCurl = std::min(bestCurl, curlSec);
    fmt::print(
        "round {}: zv {:.2f} s ({:.0f} MiB/s, {} progress reports, last {}), curl -T {:.2f} s ({:.0f} "
        "MiB/s), "
        "{} B each, ratio {:.3f}\n",
        round + 1, zvSec, double(bodySize) / kMiB / zvSec, reports,
        lastSent == bodySize ? "= total" : "short", curlSec, double(bodySize) / kMiB / curlSec, bodySize,
        zvSec / curlSec);
  }
  ::kill(platform.pid, SIGTERM);
  ::waitpid(platform.pid, nullptr, 0);
  if (dirArg.empty()) fs::remove_all(dir);

  const double zvRate = double(bodySize) / kMiB / bestZv, curlRate = double(bodySize) / kMiB / bestCurl;
  const double bound = double(inMemory) / kMiB + 32;
  fmt::print(
      "\nthroughput (best of {}): zv {:.0f} MiB/s, curl -T {:.0f} MiB/s, ratio {:.2f} (target >= 0.90)\n",
      repeat, zvRate, curlRate, zvRate / curlRate);
  fmt::print(
      "zv peak RSS {:.1f} MiB (before the upload {:.1f} MiB; bound: bundle in memory + 32 MiB = {:.1f} MiB): "
      "{}\n",
      double(peakKiB) / 1024, double(baseKiB) / 1024, bound,
      double(peakKiB) / 1024 <= bound ? "within" : "OVER");
  fmt::print("curl peak RSS {:.1f} MiB\n", double(curlRssKiB) / 1024);
  return 0;
}
