// The simulated build and rollout: each revision gets a plan of frames, one
// step apart, which the simulator thread applies as they fall due and which
// the progress streams then send.
#include <algorithm>

#include <fmt/format.h>

#include "tools/devplatform/records.h"
#include "tools/devplatform/server_impl.h"

namespace devplatform {

std::string Server::Impl::endSentence(const Application& app, const Revision& r) const {
  const std::string who = fmt::format("Deployment #{} of {}/{}", r.sequence, app.slug, r.deployment);
  if (r.status == "running") return who + " is running.";
  if (r.status == "failed") return who + " failed: " + r.statusReason;
  if (r.status == "cancelled") return who + " was cancelled; the previous revision stays up.";
  if (r.status == "rolled_back") return who + " was rolled back.";
  if (r.status == "built") return who + " was stopped; its images are kept.";
  return who + " ended as " + r.status + ".";
}

void Server::Impl::applyFrame(Application& app, Revision& r, Frame f) {
  if (f.failure) r.failure = f.failure;
  if (!f.endpoints.empty()) r.endpoints = f.endpoints;
  if (!f.status.empty()) {
    r.status = f.status;
    if (f.status == "running") {
      for (auto& o : app.revisions)
        if (o.deployment == r.deployment && o.id != r.id) o.running = false;
      r.running = true;
      app.currentSequence = r.sequence;
      r.statusReason.clear();
    }
  }
  r.frames.push_back(std::move(f));
}

// Ends a revision now with a status and its closing sentence.
void Server::Impl::finishNow(Application& app, Revision& r, const std::string& status,
                             const std::string& reason) {
  r.plan.clear();
  r.statusReason = reason;
  Frame st;
  st.status = status;
  applyFrame(app, r, st);
  if (status != "running") r.running = false;
  Frame end;
  end.end = endSentence(app, r);
  applyFrame(app, r, end);
  cv.notify_all();
}

std::vector<Endpoint> Server::Impl::endpointsFor(const Application& app, const std::string& dep,
                                                 const std::map<std::string, std::vector<PortSpec>>& ports,
                                                 int64_t seq) {
  std::vector<Endpoint> out;
  int n = 0;
  for (const auto& [svc, list] : ports) {
    for (const auto& p : list) {
      Endpoint e;
      e.service = svc;
      e.protocol = p.protocol;
      e.targetPort = p.target;
      if (p.protocol == "tcp" && !p.published) {
        e.edgeRouted = true;
        std::string host = fmt::format("{}--{}--{}.{}.zarvo.localhost", svc, dep, app.slug, app.organization);
        e.host = host;
        e.port = 443;
        e.url = "https://" + host;
      } else if (p.protocol == "tcp" || p.protocol == "udp") {
        e.host = fmt::format("{}.{}.tcp.zarvo.localhost", app.slug, app.organization);
        if (p.published) {
          e.port = *p.published;
        } else {
          e.port = 30000 + seq * 10 + n;
          e.assigned = true;
        }
      } else {
        e.hostUnknownReason = fmt::format("{} ports are not routed from outside", p.protocol);
      }
      out.push_back(e);
      ++n;
    }
  }
  return out;
}

// Schedules the build (when `build`) and the rollout of a revision.
void Server::Impl::plan(Application& app, Revision& r, bool build, const std::string& fail,
                        std::vector<Endpoint> endpoints) {
  const SteadyMs step = opts.step.count();
  SteadyMs t = SteadyNow();
  auto at = [&](SteadyMs dt, Frame f) {
    t += dt;
    r.plan.emplace_back(t, std::move(f));
  };
  auto failure = [&](const std::string& kind, const std::string& reason) {
    Frame ff;
    ff.failure = Failure{fmt::format("{}-{}", kind, RandomHex(3)), ""};
    ff.failure->url = base + "/failures/" + ff.failure->reference;
    at(step / 4, ff);
    Frame st;
    st.status = "failed";
    st.line = reason;  // carried in the plan only; see due()
    at(0, st);
  };
  if (build) {
    Frame b;
    b.status = "building";
    at(step, b);
    int n = 1;
    for (const auto& svc : r.built) {
      for (std::string line :
           {fmt::format("#{} [internal] load build definition from Dockerfile", n),
            fmt::format("#{} [1/3] FROM docker.io/library/alpine:3.20", n + 1),
            fmt::format("#{} [2/3] COPY . /app", n + 2), fmt::format("#{} [3/3] RUN make", n + 3)}) {
        Frame l;
        l.service = svc;
        l.line = line;
        at(step / 4, l);
      }
      if (fail == "build") {
        Frame l;
        l.service = svc;
        l.line = "ERROR: process \"/bin/sh -c make\" did not complete successfully: exit code: 2";
        at(step / 4, l);
        failure("bld",
                fmt::format("the build of service {} failed at step 3/3 (RUN make): exit code 2", svc));
        return;
      }
      Frame l;
      l.service = svc;
      l.line = fmt::format("#{} naming to registry.zarvo.localhost/{}/{}:{} done", n + 4, app.slug, svc,
                           r.sequence);
      at(step / 4, l);
      n += 5;
    }
    Frame built;
    built.status = "built";
    at(step / 2, built);
  }
  Frame dep;
  dep.status = "deploying";
  at(step, dep);
  if (fail == "rollout") {
    std::string svc = r.services.empty() ? "app" : r.services.front();
    failure("rol", fmt::format("service {} did not become healthy within 60s", svc));
    return;
  }
  if (fail == "rollback") {
    Frame st;
    st.status = "rolled_back";
    st.line = "the platform restored the previous revision";  // carried in the plan only; see due()
    at(step, st);
    return;
  }
  const bool haveEndpoints = !endpoints.empty();
  if (haveEndpoints) {
    Frame e;
    e.endpoints = std::move(endpoints);
    at(step, e);
  }
  Frame run;
  run.status = "running";
  at(haveEndpoints ? 0 : step, run);
  cv.notify_all();
}

// Applies every planned frame that is due; returns the next due time or 0.
SteadyMs Server::Impl::due() {
  SteadyMs now = SteadyNow(), next = 0;
  bool changed = false;
  for (auto& app : state.applications) {
    for (auto& r : app.revisions) {
      while (!r.plan.empty() && r.plan.front().first <= now) {
        Frame f = std::move(r.plan.front().second);
        r.plan.erase(r.plan.begin());
        changed = true;
        if (f.status == "failed" || f.status == "rolled_back") {
          std::string reason = f.line;
          finishNow(app, r, f.status, reason);
          break;
        }
        bool running = f.status == "running";
        applyFrame(app, r, std::move(f));
        if (running) {
          Frame end;
          end.end = endSentence(app, r);
          applyFrame(app, r, end);
        }
      }
      if (!r.plan.empty() && (next == 0 || r.plan.front().first < next)) next = r.plan.front().first;
    }
  }
  if (changed) {
    save();
    cv.notify_all();
  }
  return next;
}

void Server::Impl::simulate() {
  std::unique_lock lock(mu);
  while (!stopping) {
    SteadyMs next = due();
    auto wake = next == 0 ? std::chrono::milliseconds(500)
                          : std::chrono::milliseconds(std::max<SteadyMs>(1, next - SteadyNow()));
    cv.wait_for(lock, std::min(wake, std::chrono::milliseconds(500)));
  }
}

}  // namespace devplatform
