#include "upload/records.h"

#include <nlohmann/json.hpp>

#include "zvclient/client/client.h"

namespace zv::upload {

namespace {

using ordered = nlohmann::ordered_json;
using json = nlohmann::json;

const char* kindOf(const json& v) {
  switch (v.type()) {
    case json::value_t::object: return "object";
    case json::value_t::array: return "array";
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::null: return "null";
    default: return "number";
  }
}

// Reads member key of obj into out when present and not null; a member of
// another type is the decoding failure.
base::Error member(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string())
    return base::errorf("json: cannot unmarshal {} into member \"{}\" of type string", kindOf(*it), key);
  out = it->get<std::string>();
  return {};
}

base::Error member(const json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    out = it->get<int64_t>();
    return {};
  }
  if (it->is_number_unsigned() && it->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(it->get<uint64_t>());
    return {};
  }
  return base::errorf("json: cannot unmarshal {} into member \"{}\" of type int64", kindOf(*it), key);
}

// "[json.exception.parse_error.101] parse error at ..." → "parse error at ..."
std::string withoutPrefix(std::string msg) {
  if (size_t p = msg.find("] "); msg.starts_with("[json.exception") && p != std::string::npos)
    msg = msg.substr(p + 2);
  return msg;
}

}  // namespace

manifest newManifest(const bundle::Bundle& b, const std::vector<ForwardedImage>& images,
                     const std::string& deployment, bool force) {
  manifest m;
  m.Deployment = deployment;
  m.Force = force;
  m.Partial = b.Partial;
  for (const auto& c : b.Contexts) {
    manifestCtx mc{c.Service, c.SHA256, c.Dockerfile, {}};
    for (const auto& a : c.AdditionalContexts)
      if (a.Uploaded()) mc.AdditionalContexts.push_back({a.Name, a.SHA256, a.Kind});
    m.Contexts.push_back(std::move(mc));
  }
  for (const auto& img : images) m.Images.push_back({img.Service, img.Image, img.ContextSHA256});
  return m;
}

base::Result<std::string> encodeManifest(const manifest& m) {
  try {
    ordered j = ordered::object();
    j["client"] = m.Client;
    if (!m.Deployment.empty()) j["deployment"] = m.Deployment;
    if (m.Contexts.empty()) {
      j["contexts"] = nullptr;
    } else {
      ordered list = ordered::array();
      for (const auto& c : m.Contexts) {
        ordered o = ordered::object();
        o["service"] = c.Service;
        o["contextSha256"] = c.ContextSHA256;
        o["dockerfile"] = c.Dockerfile;
        if (!c.AdditionalContexts.empty()) {
          ordered extra = ordered::array();
          for (const auto& a : c.AdditionalContexts) {
            ordered e = ordered::object();
            e["name"] = a.Name;
            e["contextSha256"] = a.ContextSHA256;
            if (!a.Kind.empty()) e["kind"] = a.Kind;
            extra.push_back(std::move(e));
          }
          o["additionalContexts"] = std::move(extra);
        }
        list.push_back(std::move(o));
      }
      j["contexts"] = std::move(list);
    }
    if (!m.Images.empty()) {
      ordered list = ordered::array();
      for (const auto& img : m.Images) {
        ordered o = ordered::object();
        o["service"] = img.Service;
        o["image"] = img.Image;
        o["contextSha256"] = img.ContextSHA256;
        list.push_back(std::move(o));
      }
      j["images"] = std::move(list);
    }
    if (m.Force) j["force"] = true;
    if (m.Partial) j["partial"] = true;
    return j.dump();
  } catch (const nlohmann::json::exception& e) {
    return base::newError(withoutPrefix(e.what()));
  }
}

base::Result<Deployment> decodeDeployment(std::string_view body) {
  size_t i = body.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos) return base::newError("unexpected end of JSON input");
  json j;
  try {
    j = json::parse(body.begin(), body.end());
  } catch (const json::exception& e) {
    return zvclient::client::InvalidJSON(e.what());  // never quotes the answer
  }
  Deployment d;
  if (j.is_null()) return d;
  if (!j.is_object()) return base::errorf("json: cannot unmarshal {} into a value of type object", kindOf(j));
  for (base::Error e : {member(j, "id", d.ID), member(j, "sequence", d.Sequence), member(j, "status", d.Status),
                        member(j, "digest", d.Digest), member(j, "url", d.URL), member(j, "warning", d.Warning)})
    if (e) return e;
  return d;
}

}  // namespace zv::upload
