// The rollout watch: follows one revision until it is running or has failed,
// one spinner per phase with the build output above it, a line per finished
// phase, and at the end the platform's closing sentence with the endpoints or
// an error that explains the failure. A dropped stream is joined again with
// backoff; when that keeps failing the platform is asked how the revision ended.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "deploy/run.h"
#include "ui/spinner.h"
#include "upload/records.h"
#include "zvclient/client/client.h"

namespace zv::deploy {

// The phases a revision passes through on its way to running.
enum class phase { none, queued, build, rollout };

// The phase of a status: pending queued, building build, built and deploying
// rollout, anything else none.
phase phaseOf(const zvclient::client::DeploymentStatus& status);
// The spinner label of a status; "" for statuses of no phase.
std::string stepLabel(const zvclient::client::DeploymentStatus& status);
// "Queued for %s", "Built in %s", "Rolled out in %s"; "" for none.
std::string phaseSummary(phase p, std::string_view duration);
// "Failed after %s", "Build failed after %s", "Rollout failed after %s"; "" for none.
std::string phaseFailure(phase p, std::string_view duration);
// The compact duration: rounded to the nearest second ("0s", "45s", "2m0s", "1h0m5s").
std::string compactDuration(std::chrono::nanoseconds d);

// "the link to the platform dropped and did not come back": followRejoining
// gave up; callers replace it by askHowItEnded.
extern const base::Error ErrLinkLost;

// The display of one watch; used by the main task only.
class progressView {
 public:
  progressView(base::Writer& out, bool buildLogs, ui::NowFunc now = {}, ui::SpinnerOptions spinner = {});
  ~progressView();
  progressView(const progressView&) = delete;
  progressView& operator=(const progressView&) = delete;

  // One progress frame: a status changes the phase (its line stays unprinted,
  // its failure and endpoints are kept), else a failure or endpoints are
  // remembered, else a build output line is printed when build logs are on.
  void frame(const zvclient::client::ProgressFrame& f);
  // A line above the spinner (or a plain line between phases).
  void note(std::string_view text);
  // Moves to status: the same phase keeps its spinner and start, another
  // closes it and opens the new phase's spinner.
  void transition(const zvclient::client::DeploymentStatus& status);
  // Ends the running spinner with the line that status calls for.
  void close(const zvclient::client::DeploymentStatus& status);
  // Ends the running spinner with "%s — stopped watching after %s".
  void abandon();
  // The current phase's duration, in the compact form.
  std::string elapsed() const;

  const zvclient::client::DeploymentStatus& status() const { return status_; }
  const std::optional<zvclient::client::Failure>& failure() const { return failure_; }
  const std::vector<zvclient::client::Endpoint>& endpoints() const { return endpoints_; }
  phase current() const { return phase_; }
  void rememberFailure(const zvclient::client::Failure& f) { failure_ = f; }
  ui::TimePoint now() const { return now_(); }
  base::Writer& out() const { return out_; }

 private:
  void println(std::string_view text);

  base::Writer& out_;
  bool buildLogs_;
  ui::NowFunc now_;
  ui::SpinnerOptions spinnerOpts_;
  std::optional<ui::Spinner> spinner_;
  phase phase_ = phase::none;
  zvclient::client::DeploymentStatus status_;
  ui::TimePoint since_{};
  std::optional<zvclient::client::Failure> failure_;
  std::vector<zvclient::client::Endpoint> endpoints_;
};

// The backoff before rejoin n: 0 for n <= 1, else 2^(n-2) units (seconds).
std::chrono::nanoseconds backoff(int attempt, std::chrono::nanoseconds unit = WatchLimits{}.backoffUnit);

// How the watch waits between rejoins (the run's sleep hook).
using sleepFunc = std::function<base::Error(const base::Context& ctx, std::chrono::nanoseconds d)>;

// Follows the revision's stream into view, joining it again after drops
// (within limits): (end text, no error), ("", no error) when ctx ended or the
// stream closed before any status, the stream's error before any status, or
// ErrLinkLost.
[[nodiscard]] base::Result<std::string> followRejoining(const base::Context& ctx, progressView& view,
                                                        const zvclient::client::Client& client,
                                                        const std::string& app, const std::string& revisionID,
                                                        const zvclient::client::ProgressOptions& opts,
                                                        const sleepFunc& sleep,
                                                        const WatchLimits& limits = {});

// "failed", "is running", "was cancelled, superseded by a forced re-upload
// before it finished", "was rolled back"; other statuses as they are.
std::string endedAs(const zvclient::client::DeploymentStatus& status);

// Asks the platform (limits.revisionQuery, 15 s) how the revision ended: "Deployment #%d %s." and
// the status reason, after moving the view to that status; "" when it gives
// no terminal status or the question fails.
[[nodiscard]] base::Result<std::string> askHowItEnded(const base::Context& ctx, progressView& view,
                                                      const zvclient::client::Client& client,
                                                      const std::string& app, const upload::Deployment& dep,
                                                      const std::string& org, const WatchLimits& limits = {});

// "" without a failure, else "\nWhy, in full:  %s (%s)" (link judged on errOut, reference).
std::string failureLine(const base::Writer& errOut, const std::optional<zvclient::client::Failure>& failure);

// The URL; else "%s:%d/%s" from host, port and protocol; else the reason; else "address unknown".
std::string endpointAddress(const zvclient::client::Endpoint& e);
// "\nEndpoints:" and one aligned row per endpoint.
[[nodiscard]] base::Status printEndpoints(base::Writer& out,
                                          const std::vector<zvclient::client::Endpoint>& endpoints);

// A refused stream in the user's words: an old platform (named by the run's
// endpoint), an ambiguous application, an unavailable platform; other errors
// unchanged.
base::Error explainProgressFailure(const DeployRun& run, const base::Error& err, const std::string& hint);

// Standard output failed once the revision was uploaded: tells the platform
// that nobody watches (limits.detach; errors ignored) and returns outputLost:
// status 1, the write error and the watch hint. Nothing is cancelled.
base::Error detachLostOutput(const DeployRun& run, const std::string& app, const upload::Deployment& dep,
                             const base::Error& writeErr);

// Follows a revision that an upload (or `zv start`) produced to its end, on
// the run's context, client and limits. With a non-empty onInterrupt
// ("detach" or "terminate") signals are intercepted and resolved; empty
// watches without interception. browser opens the failure page when the
// revision fails.
[[nodiscard]] base::Status followDeployment(const DeployRun& run, const std::string& app,
                                            const upload::Deployment& dep, bool buildLogs, bool browser,
                                            const std::string& onInterrupt);

}  // namespace zv::deploy
