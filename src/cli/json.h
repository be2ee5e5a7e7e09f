// --json on a report: the option, the run's one document on standard output,
// the error document, and the platform's records as documents. The entry
// mutes every other write to standard output while --json is on, so the
// commands print as they always do and add one writeDocument at their end.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "cli/build_stamp.h"
#include "cli/command.h"
#include "cli/root.h"
#include "deploy/run.h"
#include "upload/records.h"
#include "zvclient/client/client.h"

namespace zv::cli {

// Gives cmd the local --json option on settings.json.
void addJsonFlag(Command& cmd, Settings& settings);

// True when this run answers with a JSON document.
bool jsonMode(const Settings& settings);

// Writes doc and a line feed as the run's one document, past the entry's
// muting; a run writes at most one, and the entry then writes no error document.
[[nodiscard]] base::Status writeDocument(const Command& cmd, const Settings& settings,
                                         const nlohmann::ordered_json& doc);

// The document of a failure: {"error": {"message": text, "status": status}}, one line.
std::string errorDocument(std::string_view message, int status);

// text without the terminal control sequences (colour, hyperlinks) that a
// message worded for standard error may carry.
std::string plainText(std::string_view text);

// "--json" among the words before "--": a run the parser refused still answers in JSON.
bool askedForJson(const std::vector<std::string>& args);

// The records, members named as the platform names them (lower camel case, in this order);
// an absent value is null.
nlohmann::ordered_json toJson(const zvclient::client::Organization& o);
nlohmann::ordered_json toJson(const zvclient::client::Deployment& d);
nlohmann::ordered_json toJson(const zvclient::client::Application& a);
nlohmann::ordered_json toJson(const zvclient::client::Credit& c);
nlohmann::ordered_json toJson(const zvclient::client::Limits& l);
nlohmann::ordered_json toJson(const zvclient::client::Service& s);
nlohmann::ordered_json toJson(const zvclient::client::Engine& e);
nlohmann::ordered_json toJson(const zvclient::client::Token& t);
nlohmann::ordered_json toJson(const zvclient::client::MintedToken& t);  // the token and its secret
nlohmann::ordered_json toJson(const zvclient::client::Endpoint& e);

// `zv version`: version, commit, builtAt.
nlohmann::ordered_json versionDocument(const BuildStamp& stamp);
// `zv whoami`: the identity, where the token came from and the endpoint.
nlohmann::ordered_json whoamiDocument(const zvclient::client::Identity& id, const std::string& source,
                              const std::string& endpoint);
// `zv deploy` and `zv start`: application, deployment, revision {id, sequence},
// status, url, endpoints, detached.
nlohmann::ordered_json outcomeDocument(const std::string& deployment, const deploy::Outcome& outcome);

}  // namespace zv::cli
