// The dev platform's account state: organizations, applications with their
// deployments and revisions, managed services, tokens, credit and limits.
// Not thread-safe by itself: the server guards it with one mutex.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

// Optional members: null or missing reads as absent, absent writes as null.
namespace nlohmann {
template <class T>
struct adl_serializer<std::optional<T>> {
  static void to_json(json& j, const std::optional<T>& v) {
    if (v) j = *v; else j = nullptr;
  }
  static void from_json(const json& j, std::optional<T>& v) {
    if (j.is_null()) v.reset(); else v = j.get<T>();
  }
};
}  // namespace nlohmann

namespace devplatform {

struct Failure {
  std::string reference;
  std::string url;
};

struct Endpoint {
  std::string service;
  std::string protocol;
  std::optional<std::string> host;
  std::optional<int64_t> port;
  int64_t targetPort = 0;
  bool assigned = false;
  bool edgeRouted = false;
  std::optional<std::string> url;
  std::optional<std::string> hostUnknownReason;
};

// One frame of a revision's progress history.
struct Frame {
  std::string status;
  std::string service;
  std::string line;
  std::optional<Failure> failure;
  std::vector<Endpoint> endpoints;
  std::string end;
};

struct Revision {
  std::string id;
  std::string deployment;  // deployment name
  int64_t sequence = 0;
  std::string status;
  std::string statusReason;
  bool running = false;
  bool detached = false;
  std::optional<Failure> failure;
  std::string digest;                 // content digest, for duplicate uploads
  std::vector<std::string> services;  // services of the compose file
  std::vector<std::string> built;     // services with a build context
  std::vector<Endpoint> endpoints;
  std::string createdAt;
  // Not saved: the progress history of this process and the frames still to come.
  std::vector<Frame> frames;
  std::vector<std::pair<int64_t, Frame>> plan;  // (due, ms since epoch of steady clock)
};

struct Protection {
  std::string mode = "inherit";
  bool hasCredential = false;
};

struct Deployment {
  std::string name;
  Protection protection;
};

struct Application {
  std::string slug;
  std::string name;
  std::string organization;
  std::string isolationLevel = "shared";
  std::optional<int64_t> currentSequence;
  int64_t nextSequence = 1;
  std::vector<Deployment> deployments;
  std::vector<Revision> revisions;  // in sequence order
  Protection protection;
};

struct Debit {
  std::string hour;
  int64_t amountCents = 0;
};

struct Limits {
  std::string tier, tierLabel, tierDescription, supportUrl;
  std::optional<int64_t> ceilContainers, ceilMemoryBytes, ceilCpuNanos;
  int64_t useContainers = 0, useMemoryBytes = 0, useCpuNanos = 0;
  bool ownSwarm = false, registryAccess = false, unscrutinizedImages = false;
};

struct Organization {
  std::string slug;
  std::string name;
  std::string role;
  bool canCreateApplications = false;
  int64_t balanceCents = 0;
  bool allowsNegativeBalance = false;
  std::vector<Debit> debits;  // oldest first, one per hour
  Limits limits;
  bool hidesBalance = false;  // 402 answers leave balanceCents out
};

struct Service {
  std::string slug;
  std::string organization;
  std::string engine;
  std::string state;
  std::vector<std::string> applications;
  std::optional<int64_t> usageBytes;
  std::string failureReason;
  std::string warning;
  std::optional<std::string> retiredAt;
  std::optional<std::string> restorableUntil;
};

struct Engine {
  std::string name, kind, version, status;
  bool deprecated = false;
  bool isDefault = false;
};

struct Token {
  std::string id;
  std::string label;
  std::string hash;  // SHA-256 of the token text; the text itself is never kept
  std::string preview;
  std::optional<std::string> organization;
  std::optional<std::string> application;
  std::string createdAt;
  std::optional<std::string> lastUsedAt;
  std::optional<std::string> expiresAt;
  std::optional<std::string> revokedAt;
};

struct Identity {
  std::string username, email, displayName;
};

struct State {
  Identity identity;
  std::vector<Organization> organizations;
  std::vector<Application> applications;
  std::vector<Service> services;
  std::vector<Engine> engines;
  std::vector<Token> tokens;
  int64_t counter = 0;  // source of ids

  Organization* org(const std::string& slug);
  Service* service(const std::string& org, const std::string& slug);
  Token* tokenByHash(const std::string& hash);
  std::string nextId(const std::string& prefix);
};

// A seeded account. Every timestamp is relative to now; the seeded token's
// text is `seedToken`.
State Seed(const std::string& seedToken);

nlohmann::json ToJSON(const State& s);
[[nodiscard]] base::Result<State> FromJSON(const nlohmann::json& j);

// Writes the state to a temporary file beside `path`, syncs it and renames it
// over `path`, so a crash leaves either the old or the new file.
[[nodiscard]] base::Status SaveState(const State& s, const std::string& path);
// Loads a saved state; a missing file gives an empty optional.
[[nodiscard]] base::Result<std::optional<State>> LoadState(const std::string& path);

// Helpers shared by the server.
std::string NowText();                       // RFC 3339 UTC, seconds
std::string TimeText(int64_t unixSeconds);   // same, for a given time
int64_t ParseTimeText(const std::string& t); // 0 when unparsable
std::string Sha256Hex(const std::string& data);
std::string RandomHex(size_t bytes);

}  // namespace devplatform
