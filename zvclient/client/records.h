// The platform's records as plain structs. Missing or null JSON members read
// as empty / zero / absent; unknown members are ignored.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zvclient::client {

// The state of one revision. Values outside the known set are carried as is.
struct DeploymentStatus {
  std::string value;

  DeploymentStatus() = default;
  DeploymentStatus(std::string v) : value(std::move(v)) {}  // NOLINT: a status is its text
  DeploymentStatus(const char* v) : value(v) {}             // NOLINT

  // True for "failed", "running", "cancelled" and "rolled_back".
  bool Terminal() const;
  // True only for "running".
  bool Succeeded() const;
  bool empty() const { return value.empty(); }
  const std::string& str() const { return value; }
  friend bool operator==(const DeploymentStatus&, const DeploymentStatus&) = default;
};

struct Failure {
  std::string Reference;  // reference
  std::string URL;        // url
  friend bool operator==(const Failure&, const Failure&) = default;
};

struct Identity {
  std::string Username;     // username
  std::string Email;        // email
  std::string DisplayName;  // displayName
  std::string TokenLabel;   // tokenLabel
  // DisplayName when set, else Username.
  const std::string& Name() const { return DisplayName.empty() ? Username : DisplayName; }
};

struct Organization {
  std::string Slug;   // slug
  std::string Name;   // name
  std::string Role;   // role
  bool CanCreate = false;  // canCreateApplications
};

struct Protection {
  std::string Mode;            // mode
  bool HasCredential = false;  // hasCredential
};

struct Deployment {
  std::string ID;                  // id
  std::string Name;                // name
  DeploymentStatus Status;         // status
  int64_t Sequence = 0;            // sequence
  std::string StatusReason;        // statusReason
  bool Running = false;            // running
  bool Activatable = false;        // activatable
  std::optional<client::Failure> Failure;  // failure
};

struct Application {
  std::string Slug;                      // slug
  std::string Name;                      // name
  std::string Organization;              // organization
  std::string IsolationLevel;            // isolationLevel
  std::optional<int64_t> CurrentSeq;     // currentSequence
  std::string URL;                       // url
  std::vector<Deployment> Deployments;   // deployments
  client::Protection Protection;              // protection

  // Each deployment's Name, in answer order.
  std::vector<std::string> DeploymentNames() const;
  // True when a deployment is named exactly `name` (letter case counts).
  bool HasDeployment(const std::string& name) const;
};

struct Revision {
  std::string ID;                  // id
  std::string Name;                // name
  int64_t Sequence = 0;            // sequence
  DeploymentStatus Status;         // status
  std::string StatusReason;        // statusReason
  bool Running = false;            // running
  std::string URL;                 // url
  std::optional<client::Failure> Failure;  // failure
};

struct Cancellation {
  std::string ID;            // id
  int64_t Sequence = 0;      // sequence
  DeploymentStatus Status;   // status
  std::string StatusReason;  // statusReason
};

struct Detachment {
  std::string ID;         // id
  int64_t Sequence = 0;   // sequence
  bool Detached = false;  // detached
};

struct Activation {
  std::string Name;         // name
  std::string ID;           // id
  int64_t Sequence = 0;     // sequence
  DeploymentStatus Status;  // status
};

struct TeardownRevision {
  std::string ID;        // id
  int64_t Sequence = 0;  // sequence
};

struct Teardown {
  std::string Name;                        // name
  std::vector<TeardownRevision> Revisions;  // revisions
};

struct Debit {
  std::string Hour;         // hour
  int64_t AmountCents = 0;  // amountCents; metered use is negative
};

struct Credit {
  std::string Organization;            // organization
  int64_t BalanceCents = 0;            // balanceCents
  bool AllowsNegativeBalance = false;  // allowsNegativeBalance
  std::string Warning;                 // warning
  std::vector<Debit> Debits;           // debits

  // Sum of the negative amounts' magnitudes over the number of all debits; 0
  // without debits.
  double BurnCentsPerHour() const;
  // Balance ÷ burn, as a duration; absent unless both are above 0.
  std::optional<std::chrono::nanoseconds> Runway() const;
};

struct LimitCeilings {
  std::optional<int64_t> Containers;   // containers
  std::optional<int64_t> MemoryBytes;  // memoryBytes
  std::optional<int64_t> CPUNanos;     // cpuNanos
};

struct LimitUsage {
  int64_t Containers = 0;   // containers
  int64_t MemoryBytes = 0;  // memoryBytes
  int64_t CPUNanos = 0;     // cpuNanos
};

struct LimitCapabilities {
  bool OwnSwarm = false;             // ownSwarm
  bool RegistryAccess = false;       // registryAccess
  bool UnscrutinizedImages = false;  // unscrutinizedImages
};

struct Limits {
  std::string Organization;        // organization
  std::string Tier;                // tier
  std::string TierLabel;           // tierLabel
  std::string TierDescription;     // tierDescription
  LimitCeilings Ceilings;          // ceilings
  LimitUsage Usage;                // usage
  LimitCapabilities Capabilities;  // capabilities
  std::string SupportURL;          // supportUrl
};

// Request body of UpdateDeploymentProtection.
struct ProtectionUpdate {
  std::string Mode;      // mode
  std::string Username;  // username, left out when empty
  std::string Password;  // password, left out when empty
};

// ---- services and tokens ----

struct Service {
  std::string Slug;                            // slug
  std::string Organization;                    // organization
  std::string Engine;                          // engine
  std::string State;                           // state
  std::vector<std::string> Applications;       // applications
  std::optional<int64_t> UsageBytes;           // usageBytes
  std::string FailureReason;                   // failureReason
  std::string Warning;                         // warning
  std::optional<std::string> RetiredAt;        // retiredAt
  std::optional<std::string> RestorableUntil;  // restorableUntil
};

struct Engine {
  std::string Name;         // engine
  std::string Kind;         // kind
  std::string Version;      // version
  std::string Status;       // status
  bool Deprecated = false;  // deprecated
  bool Default = false;     // default
};

struct Binding {
  std::string Service;                    // service
  std::string Application;                // application
  std::vector<std::string> InjectedKeys;  // injectedKeys
  std::string SidecarService;             // sidecarService
};

struct Unbinding {
  std::string Service;      // service
  std::string Application;  // application
  bool Unbound = false;     // unbound
};

struct Destruction {
  std::string Service;                    // service
  bool Destroyed = false;                 // destroyed
  std::vector<std::string> Applications;  // applications still bound
};

struct Restoration : Service {
  bool Restored = false;  // restored
};

struct Token {
  std::string ID;                         // id
  std::string Label;                      // label
  std::string Preview;                    // preview
  std::optional<std::string> Organization;  // organization
  std::optional<std::string> Application;   // application
  std::string CreatedAt;                  // createdAt
  std::optional<std::string> LastUsedAt;  // lastUsedAt
  std::optional<std::string> ExpiresAt;   // expiresAt
  std::optional<std::string> RevokedAt;   // revokedAt
};

// A freshly minted token: the only answer that carries the secret.
struct MintedToken : Token {
  std::string Secret;  // token
};

struct TokenRevocation {
  std::string Revoked;  // revoked: the id
};

// ---- streams ----

struct Endpoint {
  std::string Service;                           // service
  std::string Protocol;                          // protocol
  std::optional<std::string> Host;               // host
  std::optional<int64_t> Port;                   // port
  int64_t TargetPort = 0;                        // targetPort
  bool Assigned = false;                         // assigned
  bool EdgeRouted = false;                       // edgeRouted
  std::optional<std::string> URL;                // url
  std::optional<std::string> HostUnknownReason;  // hostUnknownReason
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

struct ProgressFrame {
  DeploymentStatus Status;          // status
  std::string Service;              // service
  std::string Line;                 // line
  bool Ping = false;                // ping
  std::string End;                  // end
  std::optional<client::Failure> Failure;   // failure
  std::vector<Endpoint> Endpoints;  // endpoints
  friend bool operator==(const ProgressFrame&, const ProgressFrame&) = default;
};

struct LogFrame {
  std::string Line;   // line
  bool Ping = false;  // ping
  std::string End;    // end
  friend bool operator==(const LogFrame&, const LogFrame&) = default;
};

// ---- device authorization ----

struct DeviceAuthorization {
  std::string DeviceCode;               // device_code
  std::string UserCode;                 // user_code
  std::string VerificationURI;          // verification_uri
  std::string VerificationURIComplete;  // verification_uri_complete
  int64_t ExpiresIn = 0;                // expires_in, seconds
  int64_t Interval = 0;                 // interval, seconds
};

struct DeviceToken {
  std::string Token;  // token
  std::string Label;  // label
};

// "pending", "denied", "expired", or empty once a token was issued.
using DeviceAuthStatus = std::string;

}  // namespace zvclient::client
