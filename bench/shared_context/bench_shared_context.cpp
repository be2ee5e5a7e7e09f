// LoadSelected on a project of 14 services that build from one context (each with
// its own Dockerfile, as a .NET shop's services do), against the same project
// with one service, and against packing the context once per service and holding
// every archive. Each run is a child process, so that its peak resident memory
// (getrusage ru_maxrss) is its own.
//
//   bench_shared_context [--dir DIR] [--keep] [--repeat N] [--mib N]
//
// Each figure is the best of N runs (default 3).
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bundle/bundle.h"
#include "bundle/pack.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kServices = 14;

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

// One context of about `mib` MiB of files (random bytes, so the archive is about
// as large), with a Dockerfile per service under src/, and two Compose files: all
// services, and the first one alone.
void generate(const fs::path& root, size_t mib) {
  Rng rng{0x9E3779B97F4A7C15ULL};
  std::string block(64 * 1024, '\0');
  const size_t files = mib * 16;
  for (size_t f = 0; f < files; ++f) {
    for (size_t i = 0; i + 8 <= block.size(); i += 8) {
      uint64_t v = rng.next();
      std::memcpy(block.data() + i, &v, 8);
    }
    writeFile(root / "ctx" / fmt::format("lib/d{}/f{}.dll", f % 13, f), block);
  }
  writeFile(root / "ctx" / ".dockerignore", "**/bin\n**/obj\n");
  std::string all = "services:\n";
  for (int s = 0; s < kServices; ++s) {
    const std::string name = fmt::format("svc{:02}", s);
    writeFile(root / "ctx" / "src" / name / "Dockerfile", "FROM mcr.microsoft.com/dotnet/aspnet:8.0\n");
    all +=
        fmt::format("  {0}:\n    build:\n      context: ./ctx\n      dockerfile: src/{0}/Dockerfile\n", name);
    if (s == 0) writeFile(root / "one.yaml", all);
  }
  writeFile(root / "all.yaml", all);
}

struct Figures {
  double seconds = 0;
  long maxRssKiB = 0;
  int64_t bundleSize = 0;  // what the upload sends (one part per service)
  int64_t held = 0;        // distinct archive bytes in memory
};

// Runs fn in a child; its wall time and peak RSS. fn writes its two sizes to fd.
Figures inChild(const std::function<std::pair<int64_t, int64_t>()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(1);
  auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    auto [size, held] = fn();
    int64_t out[2] = {size, held};
    if (::write(fds[1], out, sizeof out) != static_cast<ssize_t>(sizeof out)) ::_exit(1);
    ::_exit(0);
  }
  ::close(fds[1]);
  int64_t got[2] = {0, 0};
  if (::read(fds[0], got, sizeof got) != static_cast<ssize_t>(sizeof got)) {
    std::fprintf(stderr, "child failed\n");
    std::exit(1);
  }
  ::close(fds[0]);
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  Figures f;
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  f.maxRssKiB = ru.ru_maxrss;
  f.bundleSize = got[0];
  f.held = got[1];
  return f;
}

std::pair<int64_t, int64_t> loadSelected(const fs::path& file) {
  auto b = zv::bundle::LoadSelected(base::Context::Background(), {file.string()}, nullptr,
                                    zv::bundle::Selection{});
  if (!b.ok()) {
    std::fprintf(stderr, "LoadSelected: %s\n", b.error().message().c_str());
    std::exit(1);
  }
  int64_t held = 0;
  for (size_t i = 0; i < b->Contexts.size(); ++i) {
    bool seen = false;
    for (size_t j = 0; j < i && !seen; ++j) seen = b->Contexts[i].TarGz.sharesWith(b->Contexts[j].TarGz);
    if (!seen) held += static_cast<int64_t>(b->Contexts[i].TarGz.size());
  }
  return {b->Size(), held};
}

// What loading did before contexts were shared: one archive per service, all held.
std::pair<int64_t, int64_t> packEach(const fs::path& root) {
  std::vector<zv::bundle::PackedContext> held;
  int64_t total = 0;
  for (int s = 0; s < kServices; ++s) {
    auto r = zv::bundle::packContext(base::Context::Background(), (root / "ctx").string());
    if (!r.ok()) std::exit(1);
    total += static_cast<int64_t>(r->archive.size());
    held.push_back(std::move(*r));
  }
  return {total, total};
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir;
  bool keep = false;
  int repeat = 3;
  size_t mib = 16;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--dir" && i + 1 < argc)
      dir = argv[++i];
    else if (a == "--keep")
      keep = true;
    else if (a == "--repeat" && i + 1 < argc)
      repeat = std::max(1, std::atoi(argv[++i]));
    else if (a == "--mib" && i + 1 < argc)
      mib = static_cast<size_t>(std::max(1, std::atoi(argv[++i])));
    else {
      std::fprintf(stderr, "usage: bench_shared_context [--dir DIR] [--keep] [--repeat N] [--mib N]\n");
      return 2;
    }
  }
  bool generated = false;
  if (dir.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "zv-bench-shared-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return 1;
    dir = tmpl;
    generated = true;
  }
  if (!fs::exists(dir / "all.yaml")) {
    std::printf("generating one %zu MiB context for %d services in %s\n", mib, kServices, dir.c_str());
    generate(dir, mib);
  }
  unsetenv("COMPOSE_PROJECT_NAME");

  struct Case {
    const char* label;
    std::function<std::pair<int64_t, int64_t>()> run;
  };
  const std::vector<Case> cases = {
      {"LoadSelected, 1 service", [&] { return loadSelected(dir / "one.yaml"); }},
      {"LoadSelected, 14 services", [&] { return loadSelected(dir / "all.yaml"); }},
      {"packContext x14, all held", [&] { return packEach(dir); }},
  };
  std::printf("%-28s %9s %13s %13s %13s\n", "case", "time", "peak RSS", "held", "upload");
  std::vector<Figures> best;
  for (const auto& c : cases) {
    Figures b;
    b.seconds = 1e9;
    b.maxRssKiB = 0;
    for (int r = 0; r < repeat; ++r) {
      Figures f = inChild(c.run);
      if (f.seconds < b.seconds) b = f;
    }
    best.push_back(b);
    std::printf("%-28s %8.3fs %9.1f MiB %9.1f MiB %9.1f MiB\n", c.label, b.seconds,
                static_cast<double>(b.maxRssKiB) / 1024, static_cast<double>(b.held) / (1 << 20),
                static_cast<double>(b.bundleSize) / (1 << 20));
  }
  std::printf("14 services against 1: %.2fx the time, %.2fx the peak memory\n",
              best[1].seconds / best[0].seconds,
              static_cast<double>(best[1].maxRssKiB) / static_cast<double>(best[0].maxRssKiB));
  if (generated && !keep) {
    std::error_code ec;
    fs::remove_all(dir, ec);
  } else {
    std::printf("project kept in %s\n", dir.c_str());
  }
  return 0;
}
