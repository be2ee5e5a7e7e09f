// Generates a 500-service project in three files (anchors, merge keys,
// interpolation, overrides), then times our load+merge+render against
// `docker-compose config` on the same files and prints both and the ratio,
// with the peak resident memory of each.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "compose/compose.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kServices = 500;

void generate(const fs::path& dir) {
  std::ofstream a(dir / "compose.yaml");
  a << "x-defaults: &defaults\n"
       "  restart: unless-stopped\n"
       "  logging:\n"
       "    driver: json-file\n"
       "    options:\n"
       "      max-size: 10m\n"
       "  labels:\n"
       "    team: platform\n"
       "x-env: &env\n"
       "  LOG_LEVEL: ${LOG_LEVEL:-info}\n"
       "  REGION: ${REGION:-eu-west-1}\n"
       "services:\n";
  for (int i = 0; i < kServices; ++i) {
    a << fmt::format(
        "  svc{0}:\n"
        "    <<: *defaults\n"
        "    image: \"${{REGISTRY:-registry.example.com}}/team/svc{0}:${{TAG:-latest}}\"\n"
        "    environment:\n"
        "      <<: *env\n"
        "      SERVICE_NAME: svc{0}\n"
        "      PORT: \"{1}\"\n"
        "    ports:\n"
        "      - \"{1}:8080\"\n"
        "    volumes:\n"
        "      - data{2}:/var/lib/data\n"
        "      - ./conf/svc{0}:/etc/svc:ro\n"
        "    networks: [front, back]\n"
        "    healthcheck:\n"
        "      test: [\"CMD\", \"curl\", \"-f\", \"http://localhost:8080/health\"]\n"
        "      interval: 10s\n"
        "      retries: 3\n",
        i, 10000 + i, i % 10);
    if (i > 0) a << fmt::format("    depends_on: [svc{}]\n", i - 1);
  }
  a << "networks:\n  front: {}\n  back: {}\nvolumes:\n";
  for (int v = 0; v < 10; ++v) a << fmt::format("  data{}: {{}}\n", v);

  std::ofstream b(dir / "compose.override.yaml");
  b << "services:\n";
  for (int i = 0; i < kServices; ++i)
    b << fmt::format(
        "  svc{0}:\n"
        "    command: [\"serve\", \"--port\", \"8080\", \"--name\", \"svc{0}\"]\n"
        "    environment:\n"
        "      - FEATURE_FLAGS=${{FLAGS:-a,b,c}}\n"
        "      - REPLICA=${{REPLICA:-1}}\n"
        "    labels:\n"
        "      tier: \"{1}\"\n",
        i, i % 3);

  std::ofstream c(dir / "compose.prod.yaml");
  c << "services:\n";
  for (int i = 0; i < kServices; i += 3)
    c << fmt::format(
        "  svc{0}:\n"
        "    image: \"${{REGISTRY:-registry.example.com}}/prod/svc{0}:${{PROD_TAG:-stable}}\"\n"
        "    ports:\n"
        "      - \"127.0.0.1:{1}:9090\"\n"
        "    environment:\n"
        "      LOG_LEVEL: warn\n",
        i, 20000 + i);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  // A second argument keeps the generated files in that directory.
  bool keep = argc > 2;
  char tmpl[] = "/tmp/zv-compose-bench-XXXXXX";
  if (!keep && !mkdtemp(tmpl)) return 1;
  fs::path dir(keep ? argv[2] : tmpl);
  fs::create_directories(dir);
  generate(dir);
  std::vector<std::string> files = {(dir / "compose.yaml").string(), (dir / "compose.override.yaml").string(),
                                    (dir / "compose.prod.yaml").string()};

  double best = 1e18;
  size_t bytes = 0;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    auto opts = zv::compose::NewLoadOptions(files, {});
    if (!opts.ok()) {
      fmt::print(stderr, "options: {}\n", opts.error().message());
      return 1;
    }
    auto p = zv::compose::Load(base::Context::Background(), *opts);
    if (!p.ok()) {
      fmt::print(stderr, "load: {}\n", p.error().message());
      return 1;
    }
    auto y = zv::compose::Render(*p);
    if (!y.ok()) return 1;
    bytes = y->size();
    best = std::min(best, ms(Clock::now() - t0));
  }
  struct rusage self {};
  getrusage(RUSAGE_SELF, &self);

  std::string cmd = "docker-compose";
  for (const auto& f : files) cmd += " -f " + f;
  cmd += " config > " + (dir / "reference.yaml").string();
  double refBest = 1e18;
  for (int r = 0; r < std::max(1, rounds / 2); ++r) {
    auto t0 = Clock::now();
    int rc = std::system(cmd.c_str());
    double t = ms(Clock::now() - t0);
    if (rc != 0) {
      fmt::print(stderr, "docker-compose config failed ({})\n", rc);
      refBest = -1;
      break;
    }
    refBest = std::min(refBest, t);
  }
  struct rusage kids {};
  getrusage(RUSAGE_CHILDREN, &kids);

  fmt::print("compose load+merge+render, {} services in 3 files, best of {}:\n", kServices, rounds);
  fmt::print("  zv:             {:9.1f} ms   peak RSS {:6.1f} MiB   ({} bytes of YAML)\n", best,
             self.ru_maxrss / 1024.0, bytes);
  if (refBest > 0) {
    fmt::print("  docker-compose: {:9.1f} ms   peak RSS {:6.1f} MiB\n", refBest, kids.ru_maxrss / 1024.0);
    fmt::print("  ratio:          {:9.3f}  (zv / docker-compose; target <= 0.050)\n", best / refBest);
  }
  if (!keep) fs::remove_all(dir);
  return 0;
}
