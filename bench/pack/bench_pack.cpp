// Packs a generated build context with packContext and, side by side on the same
// tree, with GNU tar piped into gzip -9 and into pigz -9; prints wall time, archive
// size and, for packContext, peak memory against the "compressed size + 64 MiB" bound.
//
//   bench_pack [--dir DIR] [--keep] [--repeat N] [--threads N] [--check-threads]
//
// Without --dir the tree is generated in a temporary directory: 20,000 files holding
// 500 MiB of text and incompressible data, and a node_modules-like tree of 100,000
// small files. packContext runs in a child process of its own so that its peak
// resident memory is measured alone.
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "bundle/pack.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Rng {
  uint64_t s;
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
};

void writeBytes(const fs::path& p, const char* data, size_t n) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data, static_cast<std::streamsize>(n));
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", p.c_str());
    std::exit(1);
  }
}

void generate(const fs::path& root) {
  Rng rng{0x9E3779B97F4A7C15ULL};
  // A pool of word-like text; text files are slices of it.
  static const char* kWords[] = {"function", "return", "const", "the", "value", "of", "import",
                                 "export", "default", "class", "if", "else", "for", "while",
                                 "data", "result", "error", "string", "number", "object",
                                 "user", "config", "server", "request", "response", "=", "{",
                                 "}", "(", ")", ";", "\n", "  ", "\n\n", "0", "1", "42", "null"};
  std::string text;
  while (text.size() < (8u << 20)) {
    text += kWords[rng.next() % (sizeof kWords / sizeof *kWords)];
    text += rng.next() % 5 ? std::string(" ") : fmt::format("_{} ", rng.next() % 1000);
  }
  std::vector<char> random(16u << 20);
  for (size_t i = 0; i + 8 <= random.size(); i += 8) {
    uint64_t v = rng.next();
    std::memcpy(random.data() + i, &v, 8);
  }
  // 8 large files (128 MiB), then 19,992 files sharing 372 MiB; half text, half random.
  const size_t kSmallTotal = 372u << 20;
  for (int i = 0; i < 8; ++i) {
    fs::path p = root / "assets" / fmt::format("large{}.{}", i, i % 2 ? "bin" : "txt");
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    for (int k = 0; k < 8; ++k) {
      if (i % 2) {
        // Distinct random data per chunk: rotate through the pool from a new offset.
        size_t off = rng.next() % (random.size() / 2);
        out.write(random.data() + off, 2 << 20);
      } else {
        size_t off = rng.next() % (text.size() - (2u << 20));
        out.write(text.data() + off, 2 << 20);
      }
    }
  }
  const int kSmall = 19992;
  const size_t avg = kSmallTotal / kSmall;
  for (int i = 0; i < kSmall; ++i) {
    size_t n = avg / 10 + rng.next() % (avg * 18 / 10);
    fs::path p = root / "src" / fmt::format("d{}", i % 97) / fmt::format("s{}", i / 97 % 13) /
                 fmt::format("f{}.{}", i, i % 2 ? "dat" : "txt");
    if (i % 2)
      writeBytes(p, random.data() + rng.next() % (random.size() - n), n);
    else
      writeBytes(p, text.data() + rng.next() % (text.size() - n), n);
  }
  // node_modules: 5,000 packages × 20 files of 200 B – 3 KiB.
  for (int pkg = 0; pkg < 5000; ++pkg) {
    for (int f = 0; f < 20; ++f) {
      size_t n = 200 + rng.next() % 2900;
      fs::path p = root / "node_modules" / fmt::format("pkg{}", pkg) / (f < 4 ? "" : "lib") /
                   fmt::format("m{}.js", f);
      writeBytes(p, text.data() + rng.next() % (text.size() - n), n);
    }
  }
  writeBytes(root / "Dockerfile", "FROM node:20\nCOPY . .\n", 22);
  writeBytes(root / ".dockerignore", "# none of these matter\n*.log\n.git\n", 35);
}

struct Figures {
  double seconds = 0;
  uint64_t bytes = 0;
  long maxRssKiB = 0;
  std::string digest;         // of the tar stream
  std::string archiveDigest;  // of the gzip bytes
};

// Runs packContext in a child (this program, "pack" mode) and reads its figures.
Figures packInChild(const std::string& self, const std::string& dir, unsigned threads) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(1);
  auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    std::string t = std::to_string(threads);
    ::execl(self.c_str(), self.c_str(), "pack-child", dir.c_str(), t.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  Figures f;
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  f.maxRssKiB = ru.ru_maxrss;
  char digest[65] = {}, gzDigest[65] = {};
  unsigned long long bytes = 0;
  if (std::sscanf(out.c_str(), "%llu %64s %64s", &bytes, digest, gzDigest) != 3) {
    std::fprintf(stderr, "pack failed: %s\n", out.c_str());
    std::exit(1);
  }
  f.bytes = bytes;
  f.digest = digest;
  f.archiveDigest = gzDigest;
  return f;
}

Figures pipeline(const std::string& dir, const std::string& compressor) {
  std::string cmd = "cd '" + dir +
                    "' && tar --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner -cf - . | " +
                    compressor + " | wc -c";
  auto start = Clock::now();
  FILE* p = ::popen(cmd.c_str(), "r");
  Figures f;
  unsigned long long bytes = 0;
  if (!p || std::fscanf(p, "%llu", &bytes) != 1) std::exit(1);
  ::pclose(p);
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  f.bytes = bytes;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "pack-child") {
    zv::bundle::PackOptions o;
    o.gzip.threads = static_cast<unsigned>(std::atoi(argv[3]));
    auto r = zv::bundle::packContext(base::Context::Background(), argv[2], o);
    if (!r.ok()) {
      std::printf("error %s\n", r.error().message().c_str());
      return 1;
    }
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(r->archive.data(), r->archive.size(), sum, &len, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", sum[i]);
    std::printf("%zu %s %s\n", r->archive.size(), r->digest.c_str(), hex.c_str());
    return 0;
  }
  std::string dir;
  bool keep = false, checkThreads = false;
  int repeat = 1;
  unsigned threads = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--dir" && i + 1 < argc) dir = argv[++i];
    else if (a == "--keep") keep = true;
    else if (a == "--repeat" && i + 1 < argc) repeat = std::atoi(argv[++i]);
    else if (a == "--threads" && i + 1 < argc) threads = static_cast<unsigned>(std::atoi(argv[++i]));
    else if (a == "--check-threads") checkThreads = true;
    else {
      std::fprintf(stderr, "usage: bench_pack [--dir DIR] [--keep] [--repeat N] [--threads N] [--check-threads]\n");
      return 2;
    }
  }
  bool generated = false;
  if (dir.empty()) {
    char tmpl[] = "/tmp/zv-bench-pack-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    dir = tmpl;
    generated = true;
    std::printf("generating tree in %s ...\n", dir.c_str());
    std::fflush(stdout);
    generate(dir);
  }
  const std::string self = fs::read_symlink("/proc/self/exe");
  // Warm the page cache so that every contender reads from memory.
  if (std::system(("cd '" + dir + "' && tar -cf - . > /dev/null").c_str()) != 0) return 1;

  Figures ours, gz, pz;
  ours.seconds = gz.seconds = pz.seconds = 1e18;
  for (int r = 0; r < repeat; ++r) {
    Figures a = packInChild(self, dir, threads);
    if (a.seconds < ours.seconds) ours = a;
    Figures b = pipeline(dir, "gzip -9");
    if (b.seconds < gz.seconds) gz = b;
    Figures c = pipeline(dir, "pigz -9");
    if (c.seconds < pz.seconds) pz = c;
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  unsigned hw = ::sched_getaffinity(0, sizeof set, &set) == 0
                    ? static_cast<unsigned>(CPU_COUNT(&set))
                    : std::thread::hardware_concurrency();
  std::printf("cores: %u, packContext threads: %u\n", hw, threads ? threads : hw);
  std::printf("%-22s %10s %14s %10s\n", "", "wall s", "bytes", "size/gzip");
  std::printf("%-22s %10.2f %14llu %10.4f\n", "packContext", ours.seconds,
              static_cast<unsigned long long>(ours.bytes), double(ours.bytes) / double(gz.bytes));
  std::printf("%-22s %10.2f %14llu %10.4f\n", "tar | gzip -9", gz.seconds,
              static_cast<unsigned long long>(gz.bytes), 1.0);
  std::printf("%-22s %10.2f %14llu %10.4f\n", "tar | pigz -9", pz.seconds,
              static_cast<unsigned long long>(pz.bytes), double(pz.bytes) / double(gz.bytes));
  std::printf("time packContext / pigz -9: %.3f (target <= 1.0)\n", ours.seconds / pz.seconds);
  std::printf("time packContext / gzip -9: %.3f\n", ours.seconds / gz.seconds);
  std::printf("size packContext / gzip -9: %.4f (target <= 1.01)\n", double(ours.bytes) / double(gz.bytes));
  double peakMiB = double(ours.maxRssKiB) / 1024.0;
  double boundMiB = double(ours.bytes) / (1024.0 * 1024.0) + 64.0;
  std::printf("peak memory packContext: %.1f MiB, bound (compressed + 64 MiB): %.1f MiB\n", peakMiB,
              boundMiB);
  std::printf("tar digest: %s\narchive sha256: %s\n", ours.digest.c_str(), ours.archiveDigest.c_str());
  int rc = 0;
  if (checkThreads) {
    Figures one = packInChild(self, dir, 1);
    bool same = one.digest == ours.digest && one.archiveDigest == ours.archiveDigest;
    std::printf("1 thread: %.2f s, %llu bytes, %s\n", one.seconds,
                static_cast<unsigned long long>(one.bytes),
                same ? "byte-identical archive" : "DIFFERENT archive");
    if (!same) rc = 1;
  }
  if (generated && !keep) fs::remove_all(dir);
  else std::printf("tree kept in %s\n", dir.c_str());
  return rc;
}
