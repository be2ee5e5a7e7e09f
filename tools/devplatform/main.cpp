// zv-devplatform: serves the dev platform until SIGTERM or SIGINT.
#include <cstdio>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "base/context.h"
#include "base/env.h"
#include "base/signals.h"
#include "tools/devplatform/devplatform.h"

int main(int argc, char** argv) {
  // Signals are taken by the router below, never by a handler.
  (void)base::BlockTerminationSignals();

  devplatform::Options o;
  std::string listen = "127.0.0.1:0";
  std::vector<std::string> faults, releases;
  int stepMs = static_cast<int>(o.step.count()), pingMs = static_cast<int>(o.ping.count());
  CLI::App app{"A local stand-in for the Zarvo platform API"};
  app.add_option("--listen", listen, "address and port to serve on (port 0: any free port)");
  app.add_option("--state", o.statePath, "file the state is saved to and loaded from");
  app.add_option("--step-ms", stepMs, "one step of the simulated build and rollout, in milliseconds");
  app.add_option("--ping-ms", pingMs, "keep-alive interval of the streams, in milliseconds");
  app.add_option("--page-size", o.pageSize, "applications per page of /cli/applications");
  app.add_option("--device-interval", o.deviceInterval, "seconds a device login waits between polls");
  app.add_option("--device-expires-in", o.deviceExpiresIn, "lifetime of a device code, in seconds");
  app.add_option("--contract-version", o.contractVersion, "value of X-Zv-Contract-Version");
  app.add_option("--fault", faults, "KIND[,key=value...]: inject a fault (see README.md)");
  app.add_option("--release", releases, "CHANNEL:VERSION:OS/ARCH:PATH: publish a release archive");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  o.step = std::chrono::milliseconds(stepMs);
  o.ping = std::chrono::milliseconds(pingMs);
  o.seedToken = base::Getenv("ZV_DEVPLATFORM_TOKEN");  // empty: a random one
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) {
    fmt::print(stderr, "zv-devplatform: --listen {} needs HOST:PORT\n", listen);
    return 2;
  }
  o.host = listen.substr(0, colon);
  if (o.host.size() >= 2 && o.host.front() == '[') o.host = o.host.substr(1, o.host.size() - 2);
  try {
    o.port = std::stoi(listen.substr(colon + 1));
  } catch (const std::exception&) {
    fmt::print(stderr, "zv-devplatform: --listen {}: the port is not a number\n", listen);
    return 2;
  }
  if (o.host != "127.0.0.1" && o.host != "::1" && o.host != "localhost")
    fmt::print(stderr,
               "zv-devplatform: warning: {} is not loopback; the admin routes and the approval page have no "
               "authentication\n",
               o.host);
  for (const auto& f : faults) {
    auto parsed = devplatform::ParseFault(f);
    if (!parsed.ok()) {
      fmt::print(stderr, "zv-devplatform: {}\n", parsed.error().message());
      return 2;
    }
    o.faults.push_back(*parsed);
  }
  for (const auto& r : releases) {
    auto parsed = devplatform::ParseRelease(r);
    if (!parsed.ok()) {
      fmt::print(stderr, "zv-devplatform: {}\n", parsed.error().message());
      return 2;
    }
    o.releases.push_back(*parsed);
  }

  devplatform::Server server(o);
  auto url = server.Start();
  if (!url.ok()) {
    fmt::print(stderr, "zv-devplatform: {}\n", url.error().message());
    return 1;
  }
  fmt::print("{}\n{}\n", *url, server.Token());
  std::fflush(stdout);
  auto [stopped, stop] = base::Context::WithCancel(base::Context::Background());
  base::SignalRouter router([stop = stop](int) { stop(); });
  stopped.wait();
  server.Stop();
  return 0;
}
