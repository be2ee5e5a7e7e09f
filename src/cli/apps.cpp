#include "cli/apps.h"

#include <algorithm>
#include <map>
#include <utility>

#include "base/text.h"
#include "cli/format.h"
#include "cli/json.h"
#include "cli/root.h"
#include "cli/session.h"
#include "refusal/refusal.h"
#include "ui/link.h"
#include "ui/spinner.h"
#include "zvclient/client/client.h"

namespace zv::cli {
namespace {

using zvclient::client::Application;
using zvclient::client::Deployment;
using zvclient::client::Organization;

constexpr const char* kBranch = "\u251c\u2500\u2500";      // ├──
constexpr const char* kLastBranch = "\u2514\u2500\u2500";  // └──
constexpr const char* kContinue = "\u2502  ";              // │
constexpr const char* kBlank = "   ";

// unsupported's row: the one refusal the tree (and whoami) rewrite.
constexpr refusal::Row kAppsRefusals[] = {
    {.status = 404,
     .error = refusal::ErrorMember::Missing,
     .sentence = "{endpoint} has no /cli API \u2014 `zv apps` needs a newer platform"},
};

constexpr const char* kAppsLong =
    "Prints every organization you belong to, the applications in each and the\n"
    "deployment names those applications carry.\n"
    "\n"
    "An optional filter narrows the tree, keeping anything that matches at any level\n"
    "together with whatever it hangs off: filtering by a deployment name still shows\n"
    "its application and organization. Matching is case-insensitive on any part of\n"
    "the name.";

}  // namespace

namespace {

// A normalised filter; empty matches everything.
struct Matcher {
  std::string needle;
  bool active() const { return !needle.empty(); }
  bool operator()(std::string_view text) const {
    return needle.empty() || base::ToLower(text).find(needle) != std::string::npos;
  }
};

}  // namespace

std::vector<orgNode> buildTree(const std::vector<Organization>& orgs, const std::vector<Application>& apps,
                               std::string_view filter) {
  const Matcher match{base::ToLower(base::TrimSpace(filter))};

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
  // Every field comes from the platform: its control characters are shown, not obeyed.
  using refusal::shown;
  std::string text;
  for (const orgNode& org : tree) {
    text += fmt::format("{}  ({})\n", shown(org.Org.Slug), shown(org.Org.Role));
    if (org.Apps.empty()) {
      text += fmt::format("{} (no applications)\n", kLastBranch);
      continue;
    }
    for (size_t i = 0; i < org.Apps.size(); ++i) {
      const appNode& app = org.Apps[i];
      const bool lastApp = i + 1 == org.Apps.size();
      std::string seq = app.App.CurrentSeq ? fmt::format("  (seq {})", *app.App.CurrentSeq) : "";
      text += fmt::format("{} {}{}\n", lastApp ? kLastBranch : kBranch, shown(app.App.Slug), seq);
      const char* appCont = lastApp ? kBlank : kContinue;
      for (size_t j = 0; j < app.Deployments.size(); ++j) {
        const Deployment& d = app.Deployments[j];
        const bool lastDep = j + 1 == app.Deployments.size();
        std::string status =
            d.Status.empty() ? "" : fmt::format("  {} (#{})", shown(d.Status.str()), d.Sequence);
        text += fmt::format("{} {} {}{}\n", appCont, lastDep ? kLastBranch : kBranch, shown(d.Name), status);
        for (const std::string& line : reason(out, d))
          text += fmt::format("{} {} {}\n", appCont, lastDep ? kBlank : kContinue, line);
      }
    }
  }
  return out.write(text);
}

std::vector<std::string> reason(const base::Writer& out, const Deployment& d) {
  // Wrapped first (white space, U+0085 included, splits words), then escaped.
  std::vector<std::string> lines = wrap(d.StatusReason, 72);
  for (std::string& line : lines) line = base::EscapeControls(line);
  if (d.Failure)
    lines.push_back(fmt::format("{} \u2014 {}", base::EscapeControls(d.Failure->Reference),
                                ui::Link(out, base::EscapeControls(d.Failure->URL))));
  return lines;
}

std::vector<std::string> wrap(std::string_view text, size_t width) {
  std::vector<std::string> lines;
  std::string line;
  for (std::string_view word : base::Fields(text)) {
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

nlohmann::ordered_json treeDocument(const std::vector<orgNode>& tree) {
  nlohmann::ordered_json orgs = nlohmann::ordered_json::array();
  for (const orgNode& org : tree) {
    nlohmann::ordered_json o = toJson(org.Org);
    o["applications"] = nlohmann::ordered_json::array();
    for (const appNode& app : org.Apps) {
      zvclient::client::Application kept = app.App;
      kept.Deployments = app.Deployments;
      o["applications"].push_back(toJson(kept));
    }
    orgs.push_back(std::move(o));
  }
  return {{"organizations", orgs}};
}

base::Error unsupported(const base::Error& err, const std::string& endpoint) {
  return refusal::Rewrite(err, kAppsRefusals, {.endpoint = endpoint});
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
    ZV_ASSIGN_OR_RETURN(Session session, Session::Open(settings));
    const auto& client = session.Client();
    const base::Context& ctx = self.Context();

    ui::Spinner spin = ui::Start(*streams.out, "Fetching your organizations");
    auto orgs = client.Organizations(ctx);
    if (!orgs.ok()) {
      spin.Stop();
      return unsupported(orgs.error(), session.Endpoint());
    }
    spin.Label("Fetching applications");
    auto apps = client.Applications(ctx, *withDeployments);
    spin.Stop();
    if (!apps.ok()) return unsupported(apps.error(), session.Endpoint());

    const std::string filter = args.empty() ? "" : args.front();
    std::vector<orgNode> tree = buildTree(*orgs, *apps, filter);
    if (jsonMode(settings) && (!tree.empty() || filter.empty()))
      return writeDocument(self, settings, treeDocument(tree));
    if (!tree.empty()) return printTree(*streams.out, tree);
    if (!filter.empty()) return base::errorf("nothing matching {}", base::quote(filter));
    return base::print(*streams.out, "No organizations on {}\n", endpointText(session.Endpoint()));
  };
  addJsonFlag(*cmd, settings);
  return cmd;
}

}  // namespace zv::cli
