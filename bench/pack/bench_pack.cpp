// Packs a generated build context with packContext and, side by side on the same
// tree, with `tar -cf - . | pigz -9` (the fastest fair reference; gzip -9 with
// --gzip); rounds alternate which side goes first, and each round prints both
// sides' wall time and archive size. packContext runs in a child process of its
// own so that its peak resident memory is measured alone.
//
//   bench_pack [--dir DIR] [--shape mixed|text|random|small] [--mib N] [--keep]
//              [--repeat N] [--threads N] [--check-threads] [--gzip]
//
// Without --dir the tree is generated under /tmp: "mixed" (the default) is 20,000
// files holding 500 MiB of text and incompressible data plus a node_modules-like
// tree of 100,000 small files; "text" and "random" are --mib MiB (default 1024) of
// word-like text or random bytes in 20,000 files; "small" is 100,000 files of
// 200 B - 3 KiB of text. Both sides are warmed the same way: one untimed run each,
// which reads every file's data.
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

struct Pools {
  std::string text;
  std::vector<char> random;
};

Pools makePools(Rng& rng) {
  Pools pools;
  // A pool of word-like text; text files are slices of it.
  static const char* kWords[] = {"function", "return",  "const",   "the",      "value",  "of",     "import",
                                 "export",   "default", "class",   "if",       "else",   "for",    "while",
                                 "data",     "result",  "error",   "string",   "number", "object", "user",
                                 "config",   "server",  "request", "response", "=",      "{",      "}",
                                 "(",        ")",       ";",       "\n",       "  ",     "\n\n",   "0",
                                 "1",        "42",      "null"};
  while (pools.text.size() < (8u << 20)) {
    pools.text += kWords[rng.next() % (sizeof kWords / sizeof *kWords)];
    pools.text += rng.next() % 5 ? std::string(" ") : fmt::format("_{} ", rng.next() % 1000);
  }
  pools.random.resize(16u << 20);
  for (size_t i = 0; i + 8 <= pools.random.size(); i += 8) {
    uint64_t v = rng.next();
    std::memcpy(pools.random.data() + i, &v, 8);
  }
  return pools;
}

// `files` files sharing totalBytes of text or random bytes.
void generateFlat(const fs::path& root, Rng& rng, const Pools& pools, bool random, size_t totalBytes,
                  int files) {
  const size_t avg = totalBytes / static_cast<size_t>(files);
  size_t left = totalBytes;
  for (int i = 0; i < files && left > 0; ++i) {
    size_t n = i + 1 == files ? left : std::min(left, avg / 2 + rng.next() % (avg + 1));
    fs::path p = root / "src" / fmt::format("d{}", i % 97) / fmt::format("f{}.{}", i, random ? "bin" : "txt");
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    // In pieces from distinct offsets: a file may be larger than the pools.
    for (size_t done = 0; done < n;) {
      size_t k = std::min<size_t>(n - done, 2u << 20);
      if (random)
        out.write(pools.random.data() + rng.next() % (pools.random.size() - k),
                  static_cast<std::streamsize>(k));
      else
        out.write(pools.text.data() + rng.next() % (pools.text.size() - k), static_cast<std::streamsize>(k));
      done += k;
    }
    left -= n;
  }
}

void generateSmall(const fs::path& root, Rng& rng, const Pools& pools) {
  // node_modules: 5,000 packages × 20 files of 200 B – 3 KiB.
  for (int pkg = 0; pkg < 5000; ++pkg) {
    for (int f = 0; f < 20; ++f) {
      size_t n = 200 + rng.next() % 2900;
      fs::path p =
          root / "node_modules" / fmt::format("pkg{}", pkg) / (f < 4 ? "" : "lib") / fmt::format("m{}.js", f);
      writeBytes(p, pools.text.data() + rng.next() % (pools.text.size() - n), n);
    }
  }
}

void generateTree(const fs::path& root, const std::string& shape, size_t mib) {
  Rng rng{0x9E3779B97F4A7C15ULL};
  const Pools pools = makePools(rng);
  const std::string& text = pools.text;
  const std::vector<char>& random = pools.random;
  writeBytes(root / "Dockerfile", "FROM node:20\nCOPY . .\n", 22);
  writeBytes(root / ".dockerignore", "# none of these matter\n*.log\n.git\n", 35);
  if (shape == "text" || shape == "random")
    return generateFlat(root, rng, pools, shape == "random", mib << 20, 20000);
  if (shape == "small") return generateSmall(root, rng, pools);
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
  generateSmall(root, rng, pools);
}

struct Figures {
  double seconds = 0;
  uint64_t bytes = 0;
  long maxRssKiB = 0;
  double cpuSeconds = 0;      // user + system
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
  f.cpuSeconds = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                 double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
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
  auto cpu = [] {
    struct rusage ru {};
    ::getrusage(RUSAGE_CHILDREN, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  };
  const double cpuBefore = cpu();
  auto start = Clock::now();
  FILE* p = ::popen(cmd.c_str(), "r");
  Figures f;
  unsigned long long bytes = 0;
  if (!p || std::fscanf(p, "%llu", &bytes) != 1) std::exit(1);
  ::pclose(p);
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  f.cpuSeconds = cpu() - cpuBefore;
  f.bytes = bytes;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "pack-child") {
    zv::bundle::PackOptions o;
    o.gzip.threads = static_cast<unsigned>(std::atoi(argv[3]));
    o.noCache = true;  // every round packs; bench_packcache measures the cache
    // Another libdeflate level, to see what a level costs and saves (not what zv packs).
    if (const char* level = std::getenv("BENCH_LEVEL")) o.gzip.level = std::atoi(level);
    auto r = zv::bundle::packContext(base::Context::Background(), argv[2], o);
    if (!r.ok()) {
      std::printf("error %s\n", r.error().message().c_str());
      return 1;
    }
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    // A spilled archive is read back in pieces, not mapped, so the peak stays the pack's own.
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
    if (r->archive.inFile()) {
      std::ifstream in(r->archive.filePath(), std::ios::binary);
      std::vector<char> buf(1 << 20);
      while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0)
        EVP_DigestUpdate(md, buf.data(), static_cast<size_t>(in.gcount()));
    } else {
      EVP_DigestUpdate(md, r->archive.data(), r->archive.size());
    }
    EVP_DigestFinal_ex(md, sum, &len);
    EVP_MD_CTX_free(md);
    std::string hex;
    for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", sum[i]);
    std::printf("%zu %s %s %s\n", r->archive.size(), r->digest.c_str(), hex.c_str(),
                r->archive.inFile() ? "file" : "memory");
    return 0;
  }
  std::string dir, shape = "mixed";
  bool keep = false, checkThreads = false, withGzip = false;
  int repeat = 3;
  size_t mib = 1024;
  unsigned threads = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--dir" && i + 1 < argc)
      dir = argv[++i];
    else if (a == "--shape" && i + 1 < argc)
      shape = argv[++i];
    else if (a == "--mib" && i + 1 < argc)
      mib = static_cast<size_t>(std::atoll(argv[++i]));
    else if (a == "--keep")
      keep = true;
    else if (a == "--repeat" && i + 1 < argc)
      repeat = std::atoi(argv[++i]);
    else if (a == "--threads" && i + 1 < argc)
      threads = static_cast<unsigned>(std::atoi(argv[++i]));
    else if (a == "--check-threads")
      checkThreads = true;
    else if (a == "--gzip")
      withGzip = true;
    else {
      std::fprintf(stderr,
                   "usage: bench_pack [--dir DIR] [--shape mixed|text|random|small] [--mib N] [--keep] "
                   "[--repeat N] [--threads N] [--check-threads] [--gzip]\n");
      return 2;
    }
  }
  if (shape != "mixed" && shape != "text" && shape != "random" && shape != "small") {
    std::fprintf(stderr, "bench_pack: unknown shape %s\n", shape.c_str());
    return 2;
  }
  bool generated = false;
  if (dir.empty()) {
    char tmpl[] = "/tmp/zv-bench-pack-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    dir = tmpl;
    generated = true;
    std::printf("generating %s tree in %s ...\n", shape.c_str(), dir.c_str());
    std::fflush(stdout);
    generateTree(dir, shape, mib);
  }
  const std::string self = fs::read_symlink("/proc/self/exe");
  const std::string pigz = "pigz -9" + (threads ? " -p " + std::to_string(threads) : std::string());
  // Warm-up: one untimed run of each side, both reading every file's data (tar
  // writing to /dev/null itself would skip the data).
  Figures ours = packInChild(self, dir, threads);
  Figures pz = pipeline(dir, pigz);
  Figures gz;
  std::vector<double> oursTimes, pzTimes, gzTimes;
  for (int r = 0; r < repeat; ++r) {
    // Alternate which side runs first, so neither always finds the other's leftovers.
    Figures a, c;
    if (r % 2 == 0) {
      a = packInChild(self, dir, threads);
      c = pipeline(dir, pigz);
    } else {
      c = pipeline(dir, pigz);
      a = packInChild(self, dir, threads);
    }
    if (a.digest != ours.digest || a.archiveDigest != ours.archiveDigest) {
      std::fprintf(stderr, "bench_pack: round %d packed DIFFERENT bytes\n", r + 1);
      return 1;
    }
    ours.maxRssKiB = std::max(ours.maxRssKiB, a.maxRssKiB);
    oursTimes.push_back(a.seconds);
    pzTimes.push_back(c.seconds);
    std::printf("round %d: packContext %.2f s %llu B (cpu %.1f s) | %s %.2f s %llu B (cpu %.1f s) | ratio %.3f\n",
                r + 1, a.seconds, static_cast<unsigned long long>(a.bytes), a.cpuSeconds, pigz.c_str(), c.seconds,
                static_cast<unsigned long long>(c.bytes), c.cpuSeconds, a.seconds / c.seconds);
    std::fflush(stdout);
    if (withGzip) {
      Figures b = pipeline(dir, "gzip -9");
      gzTimes.push_back(b.seconds);
      gz = b;
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  cpu_set_t set;
  CPU_ZERO(&set);
  unsigned hw = ::sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set))
                                                              : std::thread::hardware_concurrency();
  const double mo = median(oursTimes), mp = median(pzTimes);
  std::printf("shape %s, cores: %u, threads: %u, median of %d\n", shape.c_str(), hw, threads ? threads : hw,
              repeat);
  std::printf("%-22s %10s %14s %10s\n", "", "wall s", "bytes", "size/pigz");
  std::printf("%-22s %10.2f %14llu %10.4f\n", "packContext", mo, static_cast<unsigned long long>(ours.bytes),
              double(ours.bytes) / double(pz.bytes));
  std::printf("%-22s %10.2f %14llu %10.4f\n", pigz.c_str(), mp, static_cast<unsigned long long>(pz.bytes),
              1.0);
  if (withGzip)
    std::printf("%-22s %10.2f %14llu %10.4f\n", "tar | gzip -9", median(gzTimes),
                static_cast<unsigned long long>(gz.bytes), double(gz.bytes) / double(pz.bytes));
  std::printf("time packContext / pigz -9: %.3f\n", mo / mp);
  std::printf("size packContext / pigz -9: %.4f\n", double(ours.bytes) / double(pz.bytes));
  std::printf("peak memory packContext: %.1f MiB\n", double(ours.maxRssKiB) / 1024.0);
  std::printf("tar digest: %s\narchive sha256: %s\n", ours.digest.c_str(), ours.archiveDigest.c_str());
  int rc = 0;
  if (checkThreads) {
    Figures one = packInChild(self, dir, 1);
    bool same = one.digest == ours.digest && one.archiveDigest == ours.archiveDigest;
    std::printf("1 thread: %.2f s, %llu bytes, %s\n", one.seconds, static_cast<unsigned long long>(one.bytes),
                same ? "byte-identical archive" : "DIFFERENT archive");
    if (!same) rc = 1;
  }
  if (generated && !keep)
    fs::remove_all(dir);
  else
    std::printf("tree kept in %s\n", dir.c_str());
  return rc;
}
