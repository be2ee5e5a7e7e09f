// `zv apps [filter]`: the user's organizations, their applications and each
// application's deployments, printed as a tree and narrowed by an optional
// filter that keeps every match together with what it hangs off.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "cli/command.h"
#include "zvclient/client/records.h"

namespace zv::cli {

struct Settings;

// One application in the tree with the deployments kept for display.
struct appNode {
  zvclient::client::Application App;
  std::vector<zvclient::client::Deployment> Deployments;
};

// One organization in the tree with its applications in slug order.
struct orgNode {
  zvclient::client::Organization Org;
  std::vector<appNode> Apps;
};

// The tree of organizations (in list order), their applications (by slug) and
// deployments (by name), narrowed by filter (case-insensitive substring after
// trimming Unicode white space; blank means no filter).
std::vector<orgNode> buildTree(const std::vector<zvclient::client::Organization>& orgs,
                               const std::vector<zvclient::client::Application>& apps,
                               std::string_view filter);

// Prints the tree with box-drawing branches, the platform's fields with their
// control characters escaped; failure links are rendered for out.
[[nodiscard]] base::Status printTree(base::Writer& out, const std::vector<orgNode>& tree);

// The lines printed under a deployment: its wrapped status reason, then the
// failure reference and link when there is one.
std::vector<std::string> reason(const base::Writer& out, const zvclient::client::Deployment& d);

// The tree as the --json document: {"organizations": [...]}, each with its
// "applications" and their kept "deployments".
nlohmann::ordered_json treeDocument(const std::vector<orgNode>& tree);

// Words of text (split at Unicode white space) filled into lines of at most
// width bytes; a longer word stands alone on its line.
std::vector<std::string> wrap(std::string_view text, size_t width = 72);

// A 404 that the platform did not explain means the platform predates the
// /cli API: that becomes advice naming the endpoint; anything else is unchanged.
base::Error unsupported(const base::Error& err, const std::string& endpoint);

// The `apps` command.
std::unique_ptr<Command> newAppsCmd(Settings& settings, const base::Streams& streams);

}  // namespace zv::cli
