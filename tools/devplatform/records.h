// The JSON forms of the state's records as the platform API answers them.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "tools/devplatform/state.h"

namespace devplatform {

nlohmann::json FailureJSON(const std::optional<Failure>& f);
nlohmann::json EndpointJSON(const Endpoint& e);
nlohmann::json FrameJSON(const Frame& f);
nlohmann::json OrganizationJSON(const Organization& o);
nlohmann::json RevisionJSON(const std::string& base, const Application& app, const Revision& r);
nlohmann::json ApplicationJSON(const std::string& base, const Application& app, bool withDeployments);
nlohmann::json ServiceJSON(const Service& s);
nlohmann::json EngineJSON(const Engine& e);
nlohmann::json TokenJSON(const Token& t);
nlohmann::json CreditJSON(const Organization& o, int hours);
nlohmann::json LimitsJSON(const Organization& o);

// The newest revision of a deployment, or null.
const Revision* LatestRevision(const Application& app, const std::string& deployment);
// The revision an upload is compared with: the newest one not cancelled.
const Revision* CurrentRevision(const Application& app, const std::string& deployment);
std::string AppURL(const std::string& base, const Application& app);
std::string RevisionURL(const std::string& base, const Application& app, const Revision& r);
bool TerminalStatus(const std::string& status);

}  // namespace devplatform
