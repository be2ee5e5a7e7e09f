#include "deploy/run.h"

#include "refusal/refusal.h"

#include "deploy/submit.h"

namespace zv::deploy {

Stages Stages::Default() {
  Stages s;
  s.submit = submitDeployment;
  s.forwardImages = forwardForUpload;
  s.forwarding = forward::Hooks::Default();
  return s;
}

base::Error DeployRun::sleep(const base::Context& c, std::chrono::nanoseconds d) const {
  return hooks.sleep ? hooks.sleep(c, d) : base::sleep(c, d);
}

void DeployRun::openIfEnabled(base::Writer& w, bool enabled, const std::string& url) const {
  if (hooks.openIfEnabled) hooks.openIfEnabled(w, enabled, url);
}

void DeployRun::report(const Outcome& outcome) const {
  if (hooks.outcome) hooks.outcome(outcome);
}

base::Error DeployRun::explain(const base::Error& e) const {
  return hooks.explain ? hooks.explain(e, settings.endpoint) : e;
}

bool DeployRun::missingRoute(const base::Error& e) const { return refusal::missingRoute(e); }

base::Error DeployRun::newerPlatform(const base::Error& e, std::string_view rest) const {
  return refusal::newerPlatform(e, settings.endpoint, rest);
}

}  // namespace zv::deploy
