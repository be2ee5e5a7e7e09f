#include "oci/reference.h"

#include "base/inet.h"
#include "base/text.h"
#include "oci/digest.h"

namespace zv::oci {
namespace {

bool lowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// One path component: [a-z0-9]+ ((\.|_|__|-+) [a-z0-9]+)*
bool validComponent(std::string_view s) {
  if (s.empty() || !lowerAlnum(s.front()) || !lowerAlnum(s.back())) return false;
  for (size_t i = 0; i < s.size();) {
    if (lowerAlnum(s[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < s.size() && !lowerAlnum(s[j])) ++j;
    std::string_view sep = s.substr(i, j - i);
    bool ok = sep == "." || sep == "_" || sep == "__" || sep.find_first_not_of('-') == std::string_view::npos;
    if (!ok) return false;
    i = j;
  }
  return true;
}

// [A-Za-z0-9-.]+ labels with an optional :port, or a bracketed IPv6 address.
bool validRegistry(std::string_view s) {
  if (s.empty()) return false;
  std::string_view host = s, port;
  if (s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos) return false;
    std::string addr(s.substr(1, close - 1));
    if (!base::ParseIPv6(addr)) return false;
    host = {};
    std::string_view after = s.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
      if (port.empty()) return false;
    }
  } else if (size_t colon = s.rfind(':'); colon != std::string_view::npos) {
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
    if (port.empty()) return false;
  }
  for (char c : port)
    if (c < '0' || c > '9') return false;
  if (s.front() == '[') return true;
  if (host.empty() || host.front() == '.' || host.back() == '.' || host.front() == '-') return false;
  for (char c : host)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
      return false;
  return true;
}

bool validTag(std::string_view t) {
  if (t.empty() || t.size() > 128) return false;
  auto word = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  if (!word(t.front())) return false;
  for (char c : t)
    if (!word(c) && c != '.' && c != '-') return false;
  return true;
}

}  // namespace

std::string_view HostOf(std::string_view hostPort) {
  if (!hostPort.empty() && hostPort.front() == '[') {
    size_t close = hostPort.find(']');
    return close == std::string_view::npos ? hostPort : hostPort.substr(1, close - 1);
  }
  size_t colon = hostPort.rfind(':');
  return colon == std::string_view::npos ? hostPort : hostPort.substr(0, colon);
}

std::string Reference::APIHost() const { return registry == "docker.io" ? "registry-1.docker.io" : registry; }

base::Result<Reference> ParseReference(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return base::errorf("invalid reference format: {}: {}", why, base::quote(text));
  };
  Reference ref;
  std::string_view name = text;
  if (size_t at = name.find('@'); at != std::string_view::npos) {
    ref.digest = std::string(name.substr(at + 1));
    name = name.substr(0, at);
    if (!ValidDigest(ref.digest)) return bad("digest must be sha256: and 64 lower-case hex digits");
  }
  // The tag follows the last ":" after the last "/".
  size_t slash = name.rfind('/');
  size_t colon = name.rfind(':');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
    ref.tag = std::string(name.substr(colon + 1));
    name = name.substr(0, colon);
    if (!validTag(ref.tag)) return bad("invalid tag");
  }
  if (name.empty()) return bad("empty name");
  size_t first = name.find('/');
  std::string_view domain, rest = name;
  if (first != std::string_view::npos) {
    std::string_view cand = name.substr(0, first);
    bool hasUpper = base::ToLower(cand) != cand;
    if (cand.find_first_of(".:") != std::string_view::npos || cand == "localhost" || hasUpper ||
        cand.front() == '[') {
      domain = cand;
      rest = name.substr(first + 1);
    }
  }
  if (domain.empty() || domain == "index.docker.io") domain = "docker.io";
  if (!validRegistry(domain)) return bad("invalid registry");
  ref.registry = std::string(domain);
  ref.repository = std::string(rest);
  if (ref.registry == "docker.io" && ref.repository.find('/') == std::string::npos)
    ref.repository = "library/" + ref.repository;
  std::string_view path = ref.repository;
  while (true) {
    size_t s = path.find('/');
    if (!validComponent(path.substr(0, s)))
      return bad("repository name must be lower-case letters, digits and separators");
    if (s == std::string_view::npos) break;
    path.remove_prefix(s + 1);
  }
  if (ref.registry.size() + 1 + ref.repository.size() > 255) return bad("repository name too long");
  if (ref.tag.empty() && ref.digest.empty()) ref.tag = "latest";
  return ref;
}

}  // namespace zv::oci
