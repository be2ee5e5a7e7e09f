// JSON reading and writing for the client's sources only (keeps nlohmann out
// of the public headers). Reading follows the platform contract: unknown
// members ignored, missing or null ones left empty; a member of the wrong type
// is skipped and reported as the first decoding failure.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "zvclient/client/client.h"
#include "zvclient/client/records.h"

namespace zvclient::client::detail {

using Json = nlohmann::json;

// Collects the first type mismatch while decoding continues.
struct DecodeState {
  std::string first;
  void mismatch(const Json& v, std::string_view where, std::string_view want);
};

void read(const Json& v, std::string& out, DecodeState& st, std::string_view where);
void read(const Json& v, int64_t& out, DecodeState& st, std::string_view where);
void read(const Json& v, bool& out, DecodeState& st, std::string_view where);
void read(const Json& v, DeploymentStatus& out, DecodeState& st, std::string_view where);
void read(const Json& v, Failure& out, DecodeState& st, std::string_view where);
void read(const Json& v, Identity& out, DecodeState& st, std::string_view where);
void read(const Json& v, Organization& out, DecodeState& st, std::string_view where);
void read(const Json& v, Protection& out, DecodeState& st, std::string_view where);
void read(const Json& v, Deployment& out, DecodeState& st, std::string_view where);
void read(const Json& v, Application& out, DecodeState& st, std::string_view where);
void read(const Json& v, Revision& out, DecodeState& st, std::string_view where);
void read(const Json& v, Cancellation& out, DecodeState& st, std::string_view where);
void read(const Json& v, Detachment& out, DecodeState& st, std::string_view where);
void read(const Json& v, Activation& out, DecodeState& st, std::string_view where);
void read(const Json& v, TeardownRevision& out, DecodeState& st, std::string_view where);
void read(const Json& v, Teardown& out, DecodeState& st, std::string_view where);
void read(const Json& v, Debit& out, DecodeState& st, std::string_view where);
void read(const Json& v, Credit& out, DecodeState& st, std::string_view where);
void read(const Json& v, LimitCeilings& out, DecodeState& st, std::string_view where);
void read(const Json& v, LimitUsage& out, DecodeState& st, std::string_view where);
void read(const Json& v, LimitCapabilities& out, DecodeState& st, std::string_view where);
void read(const Json& v, Limits& out, DecodeState& st, std::string_view where);
void read(const Json& v, Service& out, DecodeState& st, std::string_view where);
void read(const Json& v, Engine& out, DecodeState& st, std::string_view where);
void read(const Json& v, Binding& out, DecodeState& st, std::string_view where);
void read(const Json& v, Unbinding& out, DecodeState& st, std::string_view where);
void read(const Json& v, Destruction& out, DecodeState& st, std::string_view where);
void read(const Json& v, Restoration& out, DecodeState& st, std::string_view where);
void read(const Json& v, Token& out, DecodeState& st, std::string_view where);
void read(const Json& v, MintedToken& out, DecodeState& st, std::string_view where);
void read(const Json& v, TokenRevocation& out, DecodeState& st, std::string_view where);
void read(const Json& v, Endpoint& out, DecodeState& st, std::string_view where);
void read(const Json& v, ProgressFrame& out, DecodeState& st, std::string_view where);
void read(const Json& v, LogFrame& out, DecodeState& st, std::string_view where);
void read(const Json& v, DeviceAuthorization& out, DecodeState& st, std::string_view where);
void read(const Json& v, DeviceToken& out, DecodeState& st, std::string_view where);

template <class T>
void read(const Json& v, std::optional<T>& out, DecodeState& st, std::string_view where) {
  T t{};
  read(v, t, st, where);
  out = std::move(t);
}

template <class T>
void read(const Json& v, std::vector<T>& out, DecodeState& st, std::string_view where) {
  if (!v.is_array()) return st.mismatch(v, where, "array");
  out.clear();
  out.reserve(v.size());
  for (const Json& e : v) {
    T t{};
    if (!e.is_null()) read(e, t, st, where);
    out.push_back(std::move(t));
  }
}

// Reads the members of one object; missing and null members are left alone.
class Members {
 public:
  Members(const Json& obj, DecodeState& st) : obj_(obj), st_(st) {}
  template <class T>
  const Members& operator()(const char* key, T& out) const {
    auto it = obj_.find(key);
    if (it != obj_.end() && !it->is_null()) read(*it, out, st_, key);
    return *this;
  }

 private:
  const Json& obj_;
  DecodeState& st_;
};

// Parses text as JSON; the failure is worded like a decoder's.
[[nodiscard]] base::Error parse(std::string_view text, Json& out);

// Decodes text into a record: null leaves it empty, anything but an object
// (or a member of the wrong type) fails.
template <class T>
[[nodiscard]] base::Error decode(std::string_view text, T& out) {
  Json j;
  if (base::Error e = parse(text, j)) return e;
  if (j.is_null()) return {};
  DecodeState st;
  read(j, out, st, "");
  if (!st.first.empty()) return base::newError(st.first);
  return {};
}

// A decoder of a whole answer into out.
template <class T>
Client::Decoder into(T& out) {
  return [&out](const std::string& body) { return decode(body, out); };
}

// A decoder of the answer object's named members into their targets.
template <class... Ts>
Client::Decoder members(std::pair<const char*, Ts*>... targets) {
  return [=](const std::string& body) -> base::Error {
    Json j;
    if (base::Error e = parse(body, j)) return e;
    if (j.is_null()) return {};
    DecodeState st;
    if (!j.is_object()) {
      st.mismatch(j, "", "object");
    } else {
      Members m(j, st);
      (m(targets.first, *targets.second), ...);
    }
    if (!st.first.empty()) return base::newError(st.first);
    return {};
  };
}

// Writes an object member by member, in the order they are added.
class ObjectWriter {
 public:
  ObjectWriter& str(std::string_view key, std::string_view value);
  ObjectWriter& num(std::string_view key, int64_t value);
  ObjectWriter& boolean(std::string_view key, bool value);
  std::string done() const { return body_ + "}"; }

 private:
  void key(std::string_view k);
  std::string body_ = "{";
};

}  // namespace zvclient::client::detail
