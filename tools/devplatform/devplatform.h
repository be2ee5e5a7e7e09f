// The dev platform: a real HTTP server on loopback that answers as the Zarvo
// platform does (the /cli API, bundle uploads, streams, device login, install
// manifests), with a seeded account, a simulated build and rollout, and faults
// that can be switched on per route. Tests start it in-process on port 0.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace devplatform {

// One release archive published on a channel's install manifest.
struct Release {
  std::string channel;  // "stable" or "dev" (any name is served)
  std::string version;
  std::string os;       // e.g. "linux"
  std::string arch;     // e.g. "amd64"
  std::string path;     // file on disk served as the archive
};

// Parses "CHANNEL:VERSION:OS/ARCH:PATH".
[[nodiscard]] base::Result<Release> ParseRelease(const std::string& spec);

// One injected fault. Kinds: "drop" (cut a stream after `frames` frames),
// "hangup" (end a stream cleanly after `frames` frames, without its end frame),
// "unavailable" (503, Retry-After when retryAfter > 0), "old" (404 without
// an error member), "delay" (wait delayMs, then answer normally), "close"
// (close the connection before answering), "malformed" (200 with a body that
// is not JSON), "oversized" (200 with a body over 1 MiB), "noquery" (answer as
// if the target had no query, as a platform that predates its parameters).
struct Fault {
  std::string kind;
  std::string route;   // path pattern, '*' matches any run of characters; empty: all
  std::string method;  // empty: any method
  int after = 0;       // let this many matching requests through first
  int times = 0;       // apply to this many requests; 0: every later one
  int frames = 0;      // drop, hangup, silent: frames written before the cut, the end or the silence
  int retryAfter = 0;  // unavailable: seconds for Retry-After
  int delayMs = 0;     // delay
};

// Parses "KIND[,key=value...]" with keys route, method, after, times, frames,
// retryAfter, delayMs.
[[nodiscard]] base::Result<Fault> ParseFault(const std::string& spec);

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;                                // 0: any free port
  std::string statePath;                       // empty: state lives in memory only
  std::string seedToken;                       // empty: a random token per start
  std::chrono::milliseconds step{1500};        // one step of the simulated build/rollout
  std::chrono::milliseconds ping{5000};        // keep-alive interval of the streams
  int pageSize = 3;                            // applications per page
  int deviceInterval = 5;                      // seconds between device polls
  int deviceExpiresIn = 600;                   // device code lifetime, seconds
  std::string contractVersion = "2026-12-01";  // X-Zv-Contract-Version
  std::vector<Release> releases;
  std::vector<Fault> faults;
};

// A request the server received (the admin routes aside), for tests to check
// what a client sent. No secret is kept: the token is known by its label.
struct RecordedRequest {
  std::string method;
  std::string target;         // the raw path and query, as sent
  std::string tokenLabel;     // label of the bearer token when it is known; "" otherwise
  std::string accept;         // the Accept header
  std::string contentType;    // the Content-Type header
  std::string contentLength;  // the Content-Length header; "" when absent
  std::string fault;          // kind of the injected fault that met it; "" when none
};

// The server. Start it once; Stop (or the destructor) ends every stream and
// saves the state when a state file is set.
class Server {
 public:
  explicit Server(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Loads or seeds the state, binds and serves on a thread of its own; returns
  // the base URL ("http://127.0.0.1:PORT").
  [[nodiscard]] base::Result<std::string> Start();
  void Stop();

  std::string URL() const;
  // The text of the seeded token (valid for every route).
  std::string Token() const;

  void AddFault(Fault fault);
  void ClearFaults();
  // Approves or denies a pending device login by its user code.
  [[nodiscard]] base::Status DecideDevice(const std::string& userCode, bool approve);
  // How the next uploads end: "" (running), "build" or "rollout" (failed there).
  void SetOutcome(const std::string& failAt);
  // Sets an organization's credit balance.
  [[nodiscard]] base::Status SetBalance(const std::string& org, long long cents);
  // The requests received so far (the most recent ones), oldest first; ClearRequests forgets them.
  std::vector<RecordedRequest> Requests() const;
  void ClearRequests();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace devplatform
