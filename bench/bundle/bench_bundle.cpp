// LoadSelected on a generated project of 50 building services whose contexts hold
// 200 MiB in all, against the same contexts packed one after the other with
// packContext alone: the difference is what loading, narrowing, inlining, secret
// resolution and rendering add. Both sides use the same packing options.
//
//   bench_bundle [--dir DIR] [--keep] [--repeat N] [--threads N]
//
// Each figure is the best of N runs (default 3), taken alternately so that the page
// cache is equally warm for both.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bundle/bundle.h"
#include "bundle/pack.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kServices = 50;
constexpr size_t kTotalBytes = 200u << 20;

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

// 50 contexts of 4 MiB each (half text, half random, in files of 2-64 KiB), a
// shared additional context, build secrets, mounted secrets and configs.
void generate(const fs::path& root) {
  Rng rng{0x243F6A8885A308D3ULL};
  static const char* kWords[] = {"import", "const", "return", "value", "the",  "data",    "if",      "else",
                                 "for",    "user",  "error",  "=",     "{",    "}",       "(",       ")",
                                 ";",      "\n",    "  ",     "42",    "null", "request", "response"};
  std::string text;
  while (text.size() < (4u << 20)) {
    text += kWords[rng.next() % (sizeof kWords / sizeof *kWords)];
    text += ' ';
  }
  std::string random(8u << 20, '\0');
  for (size_t i = 0; i + 8 <= random.size(); i += 8) {
    uint64_t v = rng.next();
    std::memcpy(random.data() + i, &v, 8);
  }
  const size_t perService = kTotalBytes / kServices;
  std::string yaml = "services:\n";
  for (int s = 0; s < kServices; ++s) {
    std::string name = fmt::format("svc{:02}", s);
    fs::path dir = root / "services" / name;
    writeFile(dir / "Dockerfile", "FROM node:20 AS build\nFROM gcr.io/distroless/nodejs\n");
    writeFile(dir / ".dockerignore", "*.log\n");
    size_t written = 0;
    for (int f = 0; written < perService; ++f) {
      size_t n = std::min<size_t>(perService - written, 2048 + rng.next() % (62 * 1024));
      const std::string& pool = f % 2 ? random : text;
      size_t off = rng.next() % (pool.size() - n);
      writeFile(dir / fmt::format("src/d{}/f{}.{}", f % 7, f, f % 2 ? "bin" : "txt"),
                std::string_view(pool).substr(off, n));
      written += n;
    }
    yaml += fmt::format(
        "  {0}:\n"
        "    build:\n"
        "      context: ./services/{0}\n"
        "      secrets: [npm_token]\n"
        "{1}"
        "    environment:\n"
        "      SERVICE: {0}\n"
        "    ports: [\"{2}:8080\"]\n"
        "    secrets: [db_password]\n"
        "    configs: [app_conf]\n",
        name, s % 10 == 0 ? "      additional_contexts:\n        shared: ./shared\n" : "", 10000 + s);
  }
  yaml += "  db:\n    image: postgres:16\n    profiles: [data]\n";
  yaml += "secrets:\n  npm_token:\n    environment: ZV_BENCH_NPM_TOKEN\n";
  yaml += "  db_password:\n    file: ./secrets/db_password.txt\n";
  yaml += "configs:\n  app_conf:\n    file: ./config/app.conf\n";
  writeFile(root / "compose.yaml", yaml);
  writeFile(root / "shared" / "lib.txt", text.substr(0, 64 * 1024));
  writeFile(root / "secrets" / "db_password.txt", "bench-password");
  writeFile(root / "config" / "app.conf", "listen 8080\n");
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Packs every service context and the shared directory where the project uses it,
// as LoadSelected does, without anything else.
double packAlone(const fs::path& root, const std::vector<int>& services,
                 const zv::bundle::PackOptions& opts) {
  auto start = Clock::now();
  for (int s : services) {
    auto r = zv::bundle::packContext(base::Context::Background(), (root / "services" / fmt::format("svc{:02}", s)).string(), opts);
    if (!r.ok()) {
      std::fprintf(stderr, "packContext: %s\n", r.error().message().c_str());
      std::exit(1);
    }
    if (s % 10 == 0) {
      auto shared = zv::bundle::packContext(base::Context::Background(), (root / "shared").string(), opts);
      if (!shared.ok()) std::exit(1);
    }
  }
  return seconds(Clock::now() - start);
}

// Wall time of LoadSelected; *before gets the time until the first pack starts
// (loading, narrowing, inlining, secrets and rendering).
double loadSelected(const fs::path& root, const zv::bundle::Selection& sel,
                    const zv::bundle::PackOptions& opts, int64_t* size, double* before) {
  auto start = Clock::now();
  Clock::time_point first{};
  auto b = zv::bundle::LoadSelected(
      base::Context::Background(), {(root / "compose.yaml").string()},
      [&](const std::string&, int index, int) {
        if (index == 0) first = Clock::now();
      },
      sel, opts);
  double t = seconds(Clock::now() - start);
  *before = seconds(first - start);
  if (!b.ok()) {
    std::fprintf(stderr, "LoadSelected: %s\n", b.error().message().c_str());
    std::exit(1);
  }
  *size = b->Size();
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir;
  bool keep = false;
  int repeat = 3;
  zv::bundle::PackOptions opts;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--dir" && i + 1 < argc)
      dir = argv[++i];
    else if (a == "--keep")
      keep = true;
    else if (a == "--repeat" && i + 1 < argc)
      repeat = std::max(1, std::atoi(argv[++i]));
    else if (a == "--threads" && i + 1 < argc)
      opts.gzip.threads = static_cast<unsigned>(std::atoi(argv[++i]));
    else {
      std::fprintf(stderr, "usage: bench_bundle [--dir DIR] [--keep] [--repeat N] [--threads N]\n");
      return 2;
    }
  }
  bool generated = false;
  if (dir.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "zv-bench-bundle-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return 1;
    dir = tmpl;
    generated = true;
  }
  if (!fs::exists(dir / "compose.yaml")) {
    std::printf("generating %d services, %zu MiB in %s\n", kServices, kTotalBytes >> 20, dir.c_str());
    generate(dir);
  }
  setenv("ZV_BENCH_NPM_TOKEN", "bench-token", 1);
  unsetenv("COMPOSE_PROJECT_NAME");

  struct Case {
    const char* label;
    zv::bundle::Selection sel;
    std::vector<int> services;
  };
  std::vector<int> all;
  for (int s = 0; s < kServices; ++s) all.push_back(s);
  std::vector<std::string> named;
  for (int s = 0; s < kServices; s += 5) named.push_back(fmt::format("svc{:02}", s));
  std::vector<int> namedIdx;
  for (int s = 0; s < kServices; s += 5) namedIdx.push_back(s);
  std::vector<Case> cases = {
      {"no selection (50 builds)", {"", {}}, all},
      {"--profile data (50 builds)", {"data", {}}, all},
      {"--service x10 (10 builds)", {"", named}, namedIdx},
  };

  std::printf("%-28s %11s %12s %7s %9s %14s %12s\n", "case", "pack alone", "LoadSelected", "ratio",
              "overhead", "before packing", "bundle size");
  bool within = true;
  for (const auto& c : cases) {
    double bestPack = 1e9, bestLoad = 1e9, bestBefore = 1e9;
    int64_t size = 0;
    for (int r = 0; r < repeat; ++r) {
      bestPack = std::min(bestPack, packAlone(dir, c.services, opts));
      double before = 0;
      bestLoad = std::min(bestLoad, loadSelected(dir, c.sel, opts, &size, &before));
      bestBefore = std::min(bestBefore, before);
    }
    double overhead = (bestLoad - bestPack) / bestPack * 100;
    within = within && overhead < 5;
    std::printf("%-28s %10.3fs %11.3fs %7.3f %8.2f%% %9.1f ms %8.1f MiB\n", c.label, bestPack, bestLoad,
                bestLoad / bestPack, overhead, bestBefore * 1000, static_cast<double>(size) / (1 << 20));
  }
  std::printf("loading, narrowing and rendering add %s 5%% to packing\n", within ? "under" : "MORE THAN");
  if (generated && !keep) {
    std::error_code ec;
    fs::remove_all(dir, ec);
  } else {
    std::printf("project kept in %s\n", dir.c_str());
  }
  return within ? 0 : 1;
}
