// What a browser or an installer fetches: the device approval page, the small
// pages behind the URLs in answers, the install manifests and release archives.
#include <fstream>
#include <memory>

#include <fmt/format.h>

#include "tools/devplatform/server_impl.h"

namespace devplatform {

using nlohmann::json;

namespace {

std::string htmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void page(httplib::Response& res, const std::string& title, const std::string& bodyHtml) {
  res.status = 200;
  res.set_content("<!doctype html><html><head><meta charset=\"utf-8\"><title>" + htmlEscape(title) +
                      "</title></head><body><h1>" + htmlEscape(title) + "</h1>" + bodyHtml +
                      "</body></html>\n",
                  "text/html; charset=utf-8");
}

// A parameter from the query or, for a posted form, from the body.
std::string formValue(const Call& c, const std::string& key) {
  if (c.req.has_param(key)) return c.req.get_param_value(key);
  httplib::Params form;
  httplib::detail::parse_query_text(c.body, form);
  auto it = form.find(key);
  return it == form.end() ? std::string() : it->second;
}

}  // namespace

void Server::Impl::home(Call& c) {
  c.res.status = 200;
  c.res.set_content("zv dev platform\n", "text/plain");
}

// The approval page a person opens from `zv login --device`.
void Server::Impl::devicePage(Call& c) {
  page(c.res, "Device login",
       "<form method=\"post\" action=\"/device\"><label>Code <input name=\"user_code\" value=\"" +
           htmlEscape(c.req.get_param_value("user_code")) +
           "\"></label> <button name=\"action\" value=\"approve\">Approve</button> "
           "<button name=\"action\" value=\"deny\">Deny</button></form>");
}

void Server::Impl::deviceDecision(Call& c) {
  const std::string code = formValue(c, "user_code"), action = formValue(c, "action");
  std::string err;
  {
    std::lock_guard lock(mu);
    err = decideDevice(code, action != "deny");
  }
  if (!err.empty()) return page(c.res, "Device login", "<p>" + htmlEscape(err) + "</p>");
  page(c.res, "Device login",
       action == "deny" ? "<p>The login was denied.</p>"
                        : "<p>Approved. You can go back to the terminal.</p>");
}

void Server::Impl::applicationPage(Call& c) {
  page(c.res, "Application " + c.arg(0), "<p>This page stands in for the platform's page.</p>");
}

void Server::Impl::failurePage(Call& c) {
  page(c.res, "Failure " + c.arg(0), "<p>What went wrong, in full, would be shown here.</p>");
}

void Server::Impl::billingPage(Call& c) {
  page(c.res, "Billing for " + c.arg(0), "<p>Top up credit here.</p>");
}

void Server::Impl::installManifest(Call& c) {
  const std::string& name = c.arg(0);
  if (name.size() <= 5 || name.substr(name.size() - 5) != ".json")
    return send(c.res, Refuse(404, "no such release file"));
  const std::string channel = name.substr(0, name.size() - 5);
  json artifacts = json::array();
  std::string version;
  for (const auto& r : releases) {
    if (r.release.channel != channel) continue;
    version = r.release.version;
    artifacts.push_back({{"os", r.release.os},
                         {"arch", r.release.arch},
                         {"file", r.file},
                         {"sha256", r.sha256},
                         {"size", r.size},
                         {"url", base + "/install/files/" + channel + "/" + r.file}});
  }
  if (artifacts.empty())
    return send(c.res, Refuse(404, fmt::format("no release is published on the {} channel", channel)));
  send(c.res, 200, {{"channel", channel}, {"version", version}, {"artifacts", artifacts}});
}

void Server::Impl::installFile(Call& c) {
  for (const auto& r : releases) {
    if (r.release.channel != c.arg(0) || r.file != c.arg(1)) continue;
    auto in = std::make_shared<std::ifstream>(r.release.path, std::ios::binary);
    if (!*in) return send(c.res, Refuse(500, "the release file cannot be read"));
    c.res.set_content_provider(static_cast<size_t>(r.size), "application/octet-stream",
                               [in](size_t offset, size_t length, httplib::DataSink& sink) {
                                 char buf[65536];
                                 in->seekg(static_cast<std::streamoff>(offset));
                                 size_t want = std::min(length, sizeof buf);
                                 in->read(buf, static_cast<std::streamsize>(want));
                                 std::streamsize got = in->gcount();
                                 if (got <= 0) return false;
                                 return sink.write(buf, static_cast<size_t>(got));
                               });
    return;
  }
  send(c.res, Refuse(404, "no such release file"));
}

}  // namespace devplatform
