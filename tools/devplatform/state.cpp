#include "tools/devplatform/state.h"

#include <cerrno>
#include <ctime>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/context.h"
#include "base/files.h"
#include "base/fs.h"

namespace devplatform {

namespace {
// A state file is written by this program; anything far larger is not one.
constexpr size_t kStateMax = size_t{256} << 20;
}  // namespace

// Saved members; the progress history and the plan of in-flight revisions are not.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Failure, reference, url)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Endpoint, service, protocol, host, port, targetPort, assigned,
                                                edgeRouted, url, hostUnknownReason)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Revision, id, deployment, sequence, status, statusReason,
                                                running, detached, failure, digest, services, built,
                                                endpoints, createdAt)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Protection, mode, hasCredential)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Deployment, name, protection)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Application, slug, name, organization, isolationLevel,
                                                currentSequence, nextSequence, deployments, revisions,
                                                protection)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Debit, hour, amountCents)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Limits, tier, tierLabel, tierDescription, supportUrl,
                                                ceilContainers, ceilMemoryBytes, ceilCpuNanos, useContainers,
                                                useMemoryBytes, useCpuNanos, ownSwarm, registryAccess,
                                                unscrutinizedImages)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Organization, slug, name, role, canCreateApplications,
                                                balanceCents, allowsNegativeBalance, debits, limits,
                                                hidesBalance)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Service, slug, organization, engine, state, applications,
                                                usageBytes, failureReason, warning, retiredAt,
                                                restorableUntil)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Engine, name, kind, version, status, deprecated, isDefault)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Token, id, label, hash, preview, organization, application,
                                                createdAt, lastUsedAt, expiresAt, revokedAt)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Identity, username, email, displayName)

Organization* State::org(const std::string& slug) {
  for (auto& o : organizations)
    if (o.slug == slug) return &o;
  return nullptr;
}

Service* State::service(const std::string& orgSlug, const std::string& slug) {
  for (auto& s : services)
    if (s.slug == slug && s.organization == orgSlug) return &s;
  return nullptr;
}

Token* State::tokenByHash(const std::string& hash) {
  for (auto& t : tokens)
    if (t.hash == hash) return &t;
  return nullptr;
}

std::string State::nextId(const std::string& prefix) {
  ++counter;
  return fmt::format("{}_{:06x}{}", prefix, counter, RandomHex(3));
}

std::string TimeText(int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string NowText() { return TimeText(std::time(nullptr)); }

int64_t ParseTimeText(const std::string& text) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  if (end == nullptr || *end != '\0') return 0;
  return static_cast<int64_t>(timegm(&tm));
}

std::string Sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) {
    // Never hand out predictable secrets: without entropy the process cannot go on.
    std::abort();
  }
  std::string out;
  for (auto b : buf) out += fmt::format("{:02x}", b);
  return out;
}

namespace {

std::string hourText(int64_t unixSeconds) { return TimeText(unixSeconds - unixSeconds % 3600); }

Token seededToken(const std::string& id, const std::string& label, const std::string& text, int64_t now) {
  Token t;
  t.id = id;
  t.label = label;
  t.hash = Sha256Hex(text);
  t.preview = text.size() >= 4 ? text.substr(text.size() - 4) : text;
  t.createdAt = TimeText(now);
  return t;
}

Revision seededRevision(const std::string& id, const std::string& dep, int64_t seq, const std::string& status,
                        bool running, int64_t created) {
  Revision r;
  r.id = id;
  r.deployment = dep;
  r.sequence = seq;
  r.status = status;
  r.running = running;
  r.createdAt = TimeText(created);
  r.services = {"web"};
  r.built = {"web"};
  r.digest = Sha256Hex(id);
  if (running) {
    Endpoint e;
    e.service = "web";
    e.protocol = "tcp";
    e.targetPort = 8080;
    e.edgeRouted = true;
    e.host = id + ".zarvo.localhost";
    e.port = 443;
    e.url = "https://" + *e.host;
    r.endpoints.push_back(e);
  }
  return r;
}

}  // namespace

State Seed(const std::string& seedToken) {
  const int64_t now = std::time(nullptr);
  const int64_t day = 86400;
  State s;
  s.identity = {"ada", "ada@example.com", "Ada Lovelace"};

  Organization ada;
  ada.slug = "ada";
  ada.name = "Ada Lovelace";
  ada.role = "owner";
  ada.canCreateApplications = true;
  ada.balanceCents = 1250;
  for (int h = 47; h >= 0; --h) ada.debits.push_back({hourText(now - h * 3600), h % 6 == 0 ? 0 : -12});
  ada.limits = {"hobby",
                "Hobby",
                "One person's projects on shared machines",
                "https://zarvo.example/support",
                10,
                int64_t{8} << 30,
                int64_t{4000000000},
                4,
                int64_t{3} << 30,
                int64_t{1500000000},
                false,
                true,
                false};
  Organization acme;
  acme.slug = "acme";
  acme.name = "Acme Corp";
  acme.role = "member";
  acme.canCreateApplications = false;
  acme.balanceCents = 0;
  for (int h = 47; h >= 0; --h) acme.debits.push_back({hourText(now - h * 3600), h > 24 ? -40 : 0});
  acme.limits = {"team",
                 "Team",
                 "Dedicated capacity for a team",
                 "https://zarvo.example/support",
                 std::nullopt,
                 int64_t{64} << 30,
                 std::nullopt,
                 12,
                 int64_t{20} << 30,
                 int64_t{9000000000},
                 true,
                 true,
                 true};
  s.organizations = {ada, acme};

  Application web;
  web.slug = "web";
  web.name = "Web shop";
  web.organization = "ada";
  web.protection = {"none", false};
  web.deployments = {{"main", {"inherit", false}}, {"feature-login", {"basic_auth", true}}};
  web.revisions.push_back(seededRevision("rev_web0001", "main", 1, "running", false, now - 9 * day));
  web.revisions.push_back(seededRevision("rev_web0002", "main", 2, "running", true, now - 2 * day));
  Revision failed = seededRevision("rev_web0003", "feature-login", 3, "failed", false, now - day);
  failed.statusReason =
      "the build of service web failed at step 4/7 (RUN npm ci): npm ERR! code ERESOLVE — "
      "npm could not resolve the dependency tree because react-dom@18.2.0 requires a peer "
      "react@^18.2.0 while the project pins react@17.0.2; fix the versions and deploy again";
  failed.failure = Failure{"bld-7f3a9c", "https://zarvo.example/failures/bld-7f3a9c"};
  web.revisions.push_back(failed);
  web.currentSequence = 2;
  web.nextSequence = 4;

  Application api;
  api.slug = "api";
  api.name = "Public API";
  api.organization = "ada";
  api.isolationLevel = "dedicated";
  api.protection = {"basic_auth", true};
  api.deployments = {{"main", {"inherit", false}}};
  api.revisions.push_back(seededRevision("rev_api0001", "main", 1, "running", true, now - 5 * day));
  api.currentSequence = 1;
  api.nextSequence = 2;

  Application blog;
  blog.slug = "blog";
  blog.name = "Blog";
  blog.organization = "ada";
  blog.protection = {"none", false};
  blog.deployments = {{"main", {"inherit", false}}};
  blog.revisions.push_back(seededRevision("rev_blog001", "main", 1, "running", true, now - 30 * day));
  blog.currentSequence = 1;
  blog.nextSequence = 2;

  Application acmeApi;
  acmeApi.slug = "api";
  acmeApi.name = "Acme API";
  acmeApi.organization = "acme";
  acmeApi.protection = {"zarvo_auth", false};
  acmeApi.deployments = {{"main", {"inherit", false}}};
  acmeApi.revisions.push_back(seededRevision("rev_acme004", "main", 4, "built", false, now - 3 * day));
  acmeApi.revisions.back().statusReason = "stopped by ada";
  acmeApi.currentSequence = 4;
  acmeApi.nextSequence = 5;

  Application worker;
  worker.slug = "worker";
  worker.name = "Worker";
  worker.organization = "acme";
  worker.protection = {"none", false};
  s.applications = {web, api, blog, acmeApi, worker};

  s.engines = {{"postgres:17", "database", "17", "available", false, true},
               {"postgres:15", "database", "15", "deprecated", true, false},
               {"mysql:8", "database", "8.4", "available", false, false},
               {"redis:7", "cache", "7.4", "available", false, true},
               {"s3", "bucket", "1", "available", false, true}};

  Service pg{"pg-main", "ada", "postgres:17", "ready", {"web"}, 123456789, "", "", {}, {}};
  Service cache{"cache", "ada", "redis:7", "ready", {}, 1048576, "", "", {}, {}};
  Service assets{"assets", "acme", "s3", "ready", {"api"}, 987654321, "", "", {}, {}};
  Service queue{"queue", "acme", "mysql:8", "failed", {}, {}, "provisioning timed out after 10 minutes",
                "",      {},     {}};
  Service legacy{
      "legacy-db", "acme", "postgres:15", "ready", {}, 5000000, "", "postgres:15 is past end of life",
      {},          {}};
  Service old{"old-db",
              "ada",
              "postgres:15",
              "retired",
              {},
              42000000,
              "",
              "",
              TimeText(now - 2 * day),
              TimeText(now + 5 * day)};
  s.services = {pg, cache, assets, queue, legacy, old};

  s.tokens.push_back(seededToken("tok_seed", "devplatform", seedToken, now));
  Token ci = seededToken("tok_ci", "ci-deploy", RandomHex(20), now - 20 * day);
  ci.organization = "ada";
  ci.application = "web";
  ci.lastUsedAt = TimeText(now - 3600);
  ci.expiresAt = TimeText(now + 10 * day);
  Token laptop = seededToken("tok_laptop", "laptop", RandomHex(20), now - 60 * day);
  laptop.lastUsedAt = TimeText(now - day);
  Token oldCi = seededToken("tok_oldci", "old-ci", RandomHex(20), now - 90 * day);
  oldCi.organization = "acme";
  oldCi.revokedAt = TimeText(now - 30 * day);
  Token bot = seededToken("tok_bot", "acme-bot", RandomHex(20), now - 40 * day);
  bot.organization = "acme";
  bot.expiresAt = TimeText(now - 10 * day);
  s.tokens.insert(s.tokens.end(), {ci, laptop, oldCi, bot});
  return s;
}

nlohmann::json ToJSON(const State& s) {
  return nlohmann::json{{"identity", s.identity},
                        {"organizations", s.organizations},
                        {"applications", s.applications},
                        {"services", s.services},
                        {"engines", s.engines},
                        {"tokens", s.tokens},
                        {"counter", s.counter}};
}

base::Result<State> FromJSON(const nlohmann::json& j) {
  try {
    State s;
    s.identity = j.at("identity").get<Identity>();
    s.organizations = j.at("organizations").get<std::vector<Organization>>();
    s.applications = j.at("applications").get<std::vector<Application>>();
    s.services = j.at("services").get<std::vector<Service>>();
    s.engines = j.at("engines").get<std::vector<Engine>>();
    s.tokens = j.at("tokens").get<std::vector<Token>>();
    s.counter = j.value("counter", int64_t{0});
    return s;
  } catch (const nlohmann::json::exception& e) {
    return base::errorf("state: {}", e.what());
  }
}

base::Status SaveState(const State& s, const std::string& path) {
  const std::string text = ToJSON(s).dump(2) + "\n";
  // A temporary of this save's own, flushed and renamed over the old state.
  base::Status st = base::ReplaceAtomically(path, 0600, text);
  if (!st.ok()) return base::wrap(fmt::format("save state {}", path), st.error());
  return {};
}

base::Result<std::optional<State>> LoadState(const std::string& path) {
  auto text = base::ReadRegularFile(base::Context::Background(), path, kStateMax);
  if (!text.ok()) {
    const auto* pe = base::as<base::PathError>(text.error());
    if (pe != nullptr && pe->errnum() == ENOENT) return std::optional<State>();
    return base::wrap(fmt::format("load state {}", path), text.error());
  }
  nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded()) return base::errorf("load state {}: not JSON", path);
  auto st = FromJSON(j);
  if (!st.ok()) return base::wrap(fmt::format("load state {}", path), st.error());
  return std::optional<State>(std::move(st).value());
}

}  // namespace devplatform
