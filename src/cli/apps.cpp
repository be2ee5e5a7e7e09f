#include "cli/apps.h"

#include <algorithm>
#include <locale>
#include <map>
#include <utility>

#include "base/http_errors.h"
#include "base/text.h"
#include "cli/root.h"
#include "ui/link.h"
#include "ui/spinner.h"
#include "zvclient/client/client.h"

namespace zv::cli {
namespace {

using zvclient::client::APIError;
using zvclient::client::Application;
using zvclient::client::Deployment;
using zvclient::client::Organization;

constexpr const char* kBranch = "\u251c\u2500\u2500";      // ├──
constexpr const char* kLastBranch = "\u2514\u2500\u2500";  // └──
constexpr const char* kContinue = "\u2502  ";              // │
constexpr const char* kBlank = "   ";

constexpr const char* kNoToken =
    "no API token: run `zv login`, pass --token, set $ZV_TOKEN, or put `token:` in .zv.yml";

constexpr const char* kAppsLong =
    "Prints every organization you belong to, the applications in each and the\n"
    "deployment names those applications carry.\n"
    "\n"
    "An optional filter narrows the tree, keeping anything that matches at any level\n"
    "together with whatever it hangs off: filtering by a deployment name still shows\n"
    "its application and organization. Matching is case-insensitive on any part of\n"
    "the name.";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Unicode case mapping from the C.UTF-8 locale when the system has it; the
// process's own locale is left alone.
const std::ctype<wchar_t>* unicodeCase() {
  static const std::ctype<wchar_t>* facet = []() -> const std::ctype<wchar_t>* {
    try {
      static const std::locale loc("C.UTF-8");
      return &std::use_facet<std::ctype<wchar_t>>(loc);
    } catch (const std::exception&) {
      return nullptr;
    }
  }();
  return facet;
}

// The code point at s[i] and its length in bytes; length 0 for invalid UTF-8.
std::pair<char32_t, size_t> decodeRune(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return {0, 0};
  char32_t r = n == 1 ? b : b & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {0, 0};
    r = (r << 6) | (c & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMin[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {0, 0};
  return {r, n};
}

void encodeRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

}  // namespace

std::string lowerText(std::string_view s) {
  const std::ctype<wchar_t>* facet = unicodeCase();
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = decodeRune(s, i);
    if (n == 0) {  // not UTF-8: the byte stays
      out += s[i++];
      continue;
    }
    if (r < 0x80) {
      out += static_cast<char>(r >= 'A' && r <= 'Z' ? r - 'A' + 'a' : r);
    } else if (facet != nullptr && sizeof(wchar_t) >= 4) {
      encodeRune(out, static_cast<char32_t>(facet->tolower(static_cast<wchar_t>(r))));
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

namespace {

// A normalised filter; empty matches everything.
struct Matcher {
  std::string needle;
  bool active() const { return !needle.empty(); }
  bool operator()(std::string_view text) const {
    return needle.empty() || lowerText(text).find(needle) != std::string::npos;
  }
};

}  // namespace

std::vector<orgNode> buildTree(const std::vector<Organization>& orgs, const std::vector<Application>& apps,
                               std::string_view filter) {
  const Matcher match{lowerText(trimSpace(filter))};

  std::map<std::string, std::vector<const Application*>> groups;
  for (const Application& a : apps) groups[a.Organization].push_back(&a);
  for (auto& [slug, group] : groups)
    std::stable_sort(group.begin(), group.end(),
                     [](const Application* x, const Application* y) { return x->Slug < y->Slug; });

  std::vector<orgNode> tree;
  for (const Organization& org : orgs) {
    const bool orgMatched = match(org.Slug) || match(org.Name);
    orgNode node{org, {}};
    if (auto it = groups.find(org.Slug); it != groups.end()) {
      for (const Application* app : it->second) {
        const bool appMatched = orgMatched || match(app->Slug) || match(app->Name);
        std::vector<Deployment> kept;
        for (const Deployment& d : app->Deployments)
          if (appMatched || !match.active() || match(d.Name)) kept.push_back(d);
        std::stable_sort(kept.begin(), kept.end(),
                         [](const Deployment& x, const Deployment& y) { return x.Name < y.Name; });
        if (appMatched || !kept.empty()) node.Apps.push_back({*app, std::move(kept)});
      }
    }
    if (orgMatched || !node.Apps.empty()) tree.push_back(std::move(node));
  }
  return tree;
}

base::Status printTree(base::Writer& out, const std::vector<orgNode>& tree) {
  std::string text;
  for (const orgNode& org : tree) {
    text += fmt::format("{}  ({})\n", org.Org.Slug, org.Org.Role);
    if (org.Apps.empty()) {
      text += fmt::format("{} (no applications)\n", kLastBranch);
      continue;
    }
    for (size_t i = 0; i < org.Apps.size(); ++i) {
      const appNode& app = org.Apps[i];
      const bool lastApp = i + 1 == org.Apps.size();
      std::string seq = app.App.CurrentSeq ? fmt::format("  (seq {})", *app.App.CurrentSeq) : "";
      text += fmt::format("{} {}{}\n", lastApp ? kLastBranch : kBranch, app.App.Slug, seq);
      const char* appCont = lastApp ? kBlank : kContinue;
      for (size_t j = 0; j < app.Deployments.size(); ++j) {
        const Deployment& d = app.Deployments[j];
        const bool lastDep = j + 1 == app.Deployments.size();
        std::string status = d.Status.empty() ? "" : fmt::format("  {} (#{})", d.Status.str(), d.Sequence);
        text += fmt::format("{} {} {}{}\n", appCont, lastDep ? kLastBranch : kBranch, d.Name, status);
        for (const std::string& line : reason(out, d))
          text += fmt::format("{} {} {}\n", appCont, lastDep ? kBlank : kContinue, line);
      }
    }
  }
  return out.write(text);
}

std::vector<std::string> reason(const base::Writer& out, const Deployment& d) {
  std::vector<std::string> lines = wrap(trimSpace(d.StatusReason), 72);
  if (d.Failure)
    lines.push_back(fmt::format("{} \u2014 {}", d.Failure->Reference, ui::Link(out, d.Failure->URL)));
  return lines;
}

std::vector<std::string> wrap(std::string_view text, size_t width) {
  std::vector<std::string> lines;
  std::string line;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isSpace(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !isSpace(text[i])) ++i;
    if (start == i) break;
    std::string_view word = text.substr(start, i - start);
    if (line.empty()) {
      line = word;
    } else if (line.size() + 1 + word.size() > width) {
      lines.push_back(std::move(line));
      line = word;
    } else {
      line += ' ';
      line += word;
    }
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

base::Error unsupported(const base::Error& err, const std::string& endpoint) {
  const APIError* api = base::as<APIError>(err);
  if (api == nullptr || api->Status != 404 || api->Explained) return err;
  return base::errorf("{} has no /cli API \u2014 `zv apps` needs a newer platform", base::http::Redacted(endpoint));
}

std::unique_ptr<Command> newAppsCmd(Settings& settings, const base::Streams& streams) {
  auto cmd = std::make_unique<Command>(
      "apps [filter]", "Show your organizations, applications and deployments as a tree", kAppsLong);
  cmd->Args = MaximumNArgs(1);
  // The flag's value lives as long as the command's action.
  auto withDeployments = std::make_shared<bool>(true);
  cmd->Flags().Bool(withDeployments.get(), "deployments", "", true,
                    "include each application's deployment names");
  cmd->Run = [&settings, streams, withDeployments](Command& self,
                                                   const std::vector<std::string>& args) -> base::Status {
    auto [token, source] = resolveToken();
    if (token.empty()) return base::newError(kNoToken);
    const std::string endpoint = settings.endpoint;
    const auto client = zvclient::client::New(endpoint, token);
    const base::Context& ctx = self.Context();

    ui::Spinner spin = ui::Start(*streams.out, "Fetching your organizations");
    auto orgs = client.Organizations(ctx);
    if (!orgs.ok()) {
      spin.Stop();
      return unsupported(orgs.error(), endpoint);
    }
    spin.Label("Fetching applications");
    auto apps = client.Applications(ctx, *withDeployments);
    spin.Stop();
    if (!apps.ok()) return unsupported(apps.error(), endpoint);

    const std::string filter = args.empty() ? "" : args.front();
    std::vector<orgNode> tree = buildTree(*orgs, *apps, filter);
    if (!tree.empty()) return printTree(*streams.out, tree);
    if (!filter.empty()) return base::errorf("nothing matching {}", base::quote(filter));
    return base::print(*streams.out, "No organizations on {}\n", base::http::Redacted(endpoint));
  };
  return cmd;
}

}  // namespace zv::cli
