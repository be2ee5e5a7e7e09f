// The on-disk pack cache against packing without it, on one generated tree:
//
//   first-off   a pack without the cache (what every pack cost before it)
//   first-on    a pack into an empty cache (packing plus storing)
//   unchanged   the same tree again through the cache (level one)
//   same-size   one 1 MiB file in the middle rewritten, same size (level two)
//   grown       that file grown by 1 KiB (level two; every block after it shifts)
//
// Every archive is compared with a pack without the cache of the same tree. Rounds
// alternate whether first-off or first-on goes first; the summary gives medians and
// ratios to first-off.
//
//   bench_packcache --dir DIR [--shape big|small] [--rounds N] [--mib N] [--cache-max BYTES]
//
// "big": --mib MiB (default 1024) in 20,000 files, half word-like text and half
// random bytes; "small": 100,000 files of 200 B - 3 KiB of text (no change runs).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bundle/pack.h"
#include "packcache/store.h"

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

void writeFile(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", p.c_str());
    std::exit(1);
  }
}

std::string textPool(Rng& rng, size_t bytes) {
  static const char* kWords[] = {"function", "return", "const",  "the",    "value",   "of",       "import",
                                 "export",   "class",  "if",     "else",   "for",     "data",     "result",
                                 "error",    "string", "number", "object", "request", "response", "=",
                                 "{",        "}",      "(",      ")",      ";",       "\n",       "  "};
  std::string t;
  while (t.size() < bytes) {
    t += kWords[rng.next() % (sizeof kWords / sizeof *kWords)];
    t += rng.next() % 5 ? std::string(" ") : fmt::format("_{} ", rng.next() % 1000);
  }
  t.resize(bytes);
  return t;
}

std::string randomBytes(Rng& rng, size_t n) {
  std::string r(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    const uint64_t v = rng.next();
    std::memcpy(r.data() + i, &v, 8);
  }
  return r;
}

// The path of the file the change runs rewrite.
constexpr const char* kChanged = "src/10000.dat";

void generate(const fs::path& root, const std::string& shape, size_t mib) {
  Rng rng{0x9e3779b97f4a7c15ull};
  const std::string pool = textPool(rng, 16 << 20);
  writeFile(root / "Dockerfile", "FROM scratch\nCOPY . /\n");
  if (shape == "small") {
    for (int i = 0; i < 100000; ++i) {
      const size_t n = 200 + rng.next() % 2900, at = rng.next() % (pool.size() - n);
      writeFile(root / fmt::format("node_modules/p{:03}/f{:05}.js", i / 1000, i), pool.substr(at, n));
    }
    return;
  }
  const size_t total = mib << 20, files = 20000, avg = total / files;
  for (size_t i = 0; i < files; ++i) {
    const fs::path p = root / fmt::format("src/{:05}.dat", i);
    if (p == root / kChanged) {
      writeFile(p, pool.substr(0, 1 << 20));
      continue;
    }
    const size_t n = avg / 2 + rng.next() % avg;
    if (i % 2) {
      writeFile(p, randomBytes(rng, n));
    } else {
      // Slices of the pool, each word-like text but not a copy of its neighbour.
      std::string t;
      while (t.size() < n) {
        const size_t k = std::min<size_t>(n - t.size(), 4096), at = rng.next() % (pool.size() - k);
        t += pool.substr(at, k);
      }
      writeFile(p, t);
    }
  }
}

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

zv::bundle::PackedContext pack(const std::string& dir, const zv::bundle::PackOptions& o, double* seconds) {
  const auto t0 = Clock::now();
  auto r = zv::bundle::packContext(base::Context::Background(), dir, o);
  if (seconds) *seconds = since(t0);
  if (!r.ok()) {
    std::fprintf(stderr, "pack: %s\n", r.error().message().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

std::shared_ptr<zv::packcache::Store> openStore(const std::string& dir, uint64_t maxBytes) {
  zv::packcache::Settings s;
  s.dir = dir;
  if (maxBytes) s.maxBytes = maxBytes;
  auto st = zv::packcache::Store::Open(std::move(s));
  if (!st.ok()) {
    std::fprintf(stderr, "cache: %s\n", st.error().message().c_str());
    std::exit(1);
  }
  return *st;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, shape = "big";
  int rounds = 3;
  size_t mib = 1024;
  uint64_t cacheMax = 0;  // bytes; 0: the default bound
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--dir" && i + 1 < argc)
      dir = argv[++i];
    else if (a == "--shape" && i + 1 < argc)
      shape = argv[++i];
    else if (a == "--rounds" && i + 1 < argc)
      rounds = std::atoi(argv[++i]);
    else if (a == "--mib" && i + 1 < argc)
      mib = static_cast<size_t>(std::atoll(argv[++i]));
    else if (a == "--cache-max" && i + 1 < argc)
      cacheMax = static_cast<uint64_t>(std::atoll(argv[++i]));
    else {
      std::fprintf(stderr,
                   "usage: bench_packcache --dir DIR [--shape big|small] [--rounds N] [--mib N] [--cache-max "
                   "BYTES]\n");
      return 2;
    }
  }
  if (dir.empty() || (shape != "big" && shape != "small")) {
    std::fprintf(
        stderr,
        "usage: bench_packcache --dir DIR [--shape big|small] [--rounds N] [--mib N] [--cache-max BYTES]\n");
    return 2;
  }
  const fs::path root = fs::path(dir) / ("tree-" + shape), cacheDir = fs::path(dir) / "cache",
                 tmp = fs::path(dir) / "tmp";
  fs::create_directories(tmp);
  if (!fs::exists(root / "Dockerfile")) {
    std::printf("generating %s\n", root.c_str());
    generate(root, shape, mib);
  }
  zv::bundle::PackOptions off;
  off.noCache = true;
  off.tempDir = tmp.string();
  const std::string changed = (root / kChanged).string();
  Rng rng{42};

  // Warm the page cache and take the reference.
  std::printf("warming up\n");
  zv::bundle::PackedContext ref = pack(root.string(), off, nullptr);
  std::printf("archive %zu bytes, sha256:%s\n", ref.archive.size(), ref.digest.c_str());

  std::map<std::string, std::vector<double>> t;
  auto check = [&](const zv::bundle::PackedContext& got, const zv::bundle::PackedContext& want,
                   const char* what) {
    if (!(got.archive == want.archive) || got.digest != want.digest) {
      std::fprintf(stderr, "%s: archive differs from a pack without the cache\n", what);
      std::exit(1);
    }
  };
  for (int r = 0; r < rounds; ++r) {
    if (shape == "big") writeFile(changed, textPool(rng, 1 << 20));  // back to 1 MiB
    const zv::bundle::PackedContext want = pack(root.string(), off, nullptr);
    fs::remove_all(cacheDir);
    double s = 0;
    auto runOff = [&] {
      check(pack(root.string(), off, &s), want, "first-off");
      t["first-off"].push_back(s);
    };
    zv::bundle::PackOptions on = off;
    on.noCache = false;
    on.cache = openStore(cacheDir.string(), cacheMax);
    auto runOn = [&] {
      check(pack(root.string(), on, &s), want, "first-on");
      t["first-on"].push_back(s);
    };
    if (r % 2) {
      runOn();
      runOff();
    } else {
      runOff();
      runOn();
    }
    // The entry's write comes seconds after the tree last changed: trusted.
    check(pack(root.string(), on, &s), want, "unchanged");
    t["unchanged"].push_back(s);
    std::printf("round %d: first-off %.2f s, first-on %.2f s, unchanged %.3f s (%llu found)", r + 1,
                t["first-off"].back(), t["first-on"].back(), s,
                static_cast<unsigned long long>(on.cache->stats().contextsFound));
    if (shape == "big") {
      // Blocks found and compressed again by one pack.
      auto blocks = [&](const zv::packcache::Store::Stats& before) {
        const zv::packcache::Store::Stats now = on.cache->stats();
        return std::pair(now.blocksFound - before.blocksFound, now.blocksStored - before.blocksStored);
      };
      std::string c = textPool(rng, 1 << 20);
      writeFile(changed, c);
      zv::packcache::Store::Stats before = on.cache->stats();
      check(pack(root.string(), on, &s), pack(root.string(), off, nullptr), "same-size");
      t["same-size"].push_back(s);
      auto [found, stored] = blocks(before);
      std::printf(", same-size %.2f s (%llu blocks found, %llu compressed)", s, (unsigned long long)found,
                  (unsigned long long)stored);
      writeFile(changed, c + textPool(rng, 1024));
      before = on.cache->stats();
      check(pack(root.string(), on, &s), pack(root.string(), off, nullptr), "grown");
      t["grown"].push_back(s);
      std::tie(found, stored) = blocks(before);
      std::printf(", grown %.2f s (%llu found, %llu compressed)", s, (unsigned long long)found,
                  (unsigned long long)stored);
    }
    std::printf("; cache %.0f MiB\n", double(on.cache->size()) / (1 << 20));
    std::fflush(stdout);
  }
  const double base = median(t["first-off"]);
  std::printf("\nmedians of %d rounds (ratio to first-off):\n", rounds);
  for (const char* k : {"first-off", "first-on", "unchanged", "same-size", "grown"})
    if (!t[k].empty()) std::printf("  %-10s %8.3f s  %.4f\n", k, median(t[k]), median(t[k]) / base);
  fs::remove_all(cacheDir);
  return 0;
}
