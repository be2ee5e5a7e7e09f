// Pulls a generated single-platform image from a docker-registry on loopback into
// an archive with zv::ocipull::Pull and, side by side, does the same work with
// `skopeo copy docker://… oci:DIR` followed by `tar -C DIR -cf - . | pigz -6`.
// Prints wall times, the ratio and Pull's peak resident memory (measured in a
// forked child, so the generated layers held here do not count).
//
//   bench_ocipull [--image-mib N] [--layers N] [--repeat N]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "oci/testing/fixtures.h"
#include "ocipull/pull.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Timed {
  double seconds = 0;
  long maxRssKiB = 0;
  bool ok = false;
};

Timed runPull(const std::string& ref, const std::string& dest) {
  auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    auto digest = zv::ocipull::Pull(base::Context(), ref, dest);
    if (!digest.ok()) std::fprintf(stderr, "%s\n", digest.error().message().c_str());
    _exit(digest.ok() ? 0 : 1);
  }
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  Timed t;
  t.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  t.maxRssKiB = ru.ru_maxrss;
  t.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return t;
}

Timed runReference(const std::string& host, const std::string& ref, const std::string& work) {
  std::string dir = work + "/skopeo-oci";
  fs::remove_all(dir);
  std::string cmd = fmt::format(
      "skopeo copy --quiet --src-tls-verify=false docker://{} oci:{} && tar -C {} -cf - . | pigz -6 > "
      "{}/ref.tar.gz",
      ref, dir, dir, work);
  (void)host;
  auto start = Clock::now();
  int rc = std::system(cmd.c_str());
  Timed t;
  t.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  t.ok = rc == 0;
  fs::remove_all(dir);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  size_t imageMiB = 500, layers = 5;
  int repeat = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--image-mib") imageMiB = std::stoul(argv[i + 1]);
    if (a == "--layers") layers = std::stoul(argv[i + 1]);
    if (a == "--repeat") repeat = std::stoi(argv[i + 1]);
  }
  if (!zv::ocitest::HaveProgram("docker-registry") || !zv::ocitest::HaveProgram("skopeo") ||
      !zv::ocitest::HaveProgram("pigz")) {
    std::fprintf(stderr,
                 "bench_ocipull: docker-registry, skopeo and pigz are needed (scripts/install-deps)\n");
    return 2;
  }
  zvtest::TempDir work;
  auto registry = zv::ocitest::Registry::Start();
  {
    std::vector<size_t> sizes(layers, imageMiB * (1 << 20) / layers);
    zv::ocitest::BuildLayout(work.join("layout"), {"linux/amd64"}, sizes, 42, "big");
    std::string err = registry->push(work.join("layout"), "big", "bench");
    if (!err.empty()) {
      std::fprintf(stderr, "push: %s\n", err.c_str());
      return 1;
    }
    fs::remove_all(work.join("layout"));
  }
  const std::string ref = registry->host() + "/bench:big";
  std::vector<double> ours, theirs;
  long rss = 0;
  for (int r = 0; r < repeat; ++r) {
    Timed a = runPull(ref, work.join("ours.tar.gz"));
    Timed b = runReference(registry->host(), ref, work.path());
    if (!a.ok || !b.ok) {
      std::fprintf(stderr, "bench_ocipull: a run failed (ours %d, reference %d)\n", a.ok, b.ok);
      return 1;
    }
    ours.push_back(a.seconds);
    theirs.push_back(b.seconds);
    rss = std::max(rss, a.maxRssKiB);
    fs::remove(work.join("ours.tar.gz"));
    fs::remove(work.join("ref.tar.gz"));
  }
  std::sort(ours.begin(), ours.end());
  std::sort(theirs.begin(), theirs.end());
  double mo = ours[ours.size() / 2], mt = theirs[theirs.size() / 2];
  fmt::print("image: {} MiB in {} layers, {} runs (median)\n", imageMiB, layers, repeat);
  fmt::print("zv Pull:                      {:.2f} s\n", mo);
  fmt::print("skopeo copy + tar | pigz -6:  {:.2f} s\n", mt);
  fmt::print("ratio (zv / reference):       {:.2f}x (target at most 1.0x)\n", mo / mt);
  fmt::print("zv peak resident memory:      {:.1f} MiB\n", static_cast<double>(rss) / 1024.0);
  return 0;
}
