// The rollout watch. The stream's frames drive a small state machine on the
// main task (progressView): each status opens its phase's spinner, a change of
// phase closes it with the phase's line, and build output goes above it. The
// stream is joined again after a drop; drops that come within 10 s of the
// connection's start count towards giving up (after the sixth), a longer
// connection resets the count. Once a status was seen every stream end
// without an end frame is a drop: the platform keeps building whatever
// happens to the link, so the watch only gives up on following, never on the
// revision, and then asks the platform how it ended.
//
// A closing frame may carry a status the stream does not deliver ("running"
// with the end text), so an end text that arrives while the view's status is
// not terminal is checked against the revision before it is judged.
#include "deploy/watch.h"

#include <thread>

#include "base/tabwriter.h"
#include "base/text.h"
#include "deploy/interrupt.h"
#include "refusal/refusal.h"
#include "ui/format.h"
#include "ui/link.h"

namespace zv::deploy {

using zvclient::client::APIError;
using zvclient::client::DeploymentStatus;
using zvclient::client::Endpoint;
using zvclient::client::Failure;
using zvclient::client::ProgressFrame;

const base::Error ErrLinkLost = base::newError("the link to the platform dropped and did not come back");

namespace {

constexpr const char* kLostConnection = "Lost the connection. Joining the deploy again.";

}  // namespace

phase phaseOf(const DeploymentStatus& status) {
  const std::string& s = status.str();
  if (s == "pending") return phase::queued;
  if (s == "building") return phase::build;
  if (s == "built" || s == "deploying") return phase::rollout;
  return phase::none;
}

std::string stepLabel(const DeploymentStatus& status) {
  const std::string& s = status.str();
  if (s == "pending") return "Waiting for a build worker";
  if (s == "building") return "Building";
  if (s == "built") return "Waiting for the rollout";
  if (s == "deploying") return "Rolling out";
  return "";
}

std::string phaseSummary(phase p, std::string_view duration) {
  switch (p) {
    case phase::queued:
      return fmt::format("Queued for {}", duration);
    case phase::build:
      return fmt::format("Built in {}", duration);
    case phase::rollout:
      return fmt::format("Rolled out in {}", duration);
    case phase::none:
      break;
  }
  return "";
}

std::string phaseFailure(phase p, std::string_view duration) {
  switch (p) {
    case phase::queued:
      return fmt::format("Failed after {}", duration);
    case phase::build:
      return fmt::format("Build failed after {}", duration);
    case phase::rollout:
      return fmt::format("Rollout failed after {}", duration);
    case phase::none:
      break;
  }
  return "";
}

std::string compactDuration(std::chrono::nanoseconds d) {
  if (d < std::chrono::nanoseconds(0)) d = std::chrono::nanoseconds(0);
  return base::durationText(base::roundDuration(d, std::chrono::seconds(1)));
}

progressView::progressView(base::Writer& out, bool buildLogs, ui::NowFunc now, ui::SpinnerOptions spinner)
    : out_(out), buildLogs_(buildLogs), now_(std::move(now)), spinnerOpts_(std::move(spinner)) {
  if (!now_) now_ = [] { return ui::Clock::now(); };
  if (!spinnerOpts_.now) spinnerOpts_.now = now_;
}

progressView::~progressView() {
  // A view left with a running spinner (an early return) leaves no frame behind.
  if (spinner_) spinner_->Stop();
}

void progressView::println(std::string_view text) {
  if (spinner_) {
    spinner_->Println(text);
  } else {
    // A failed write is remembered by the entry's output writer and reported there.
    (void)out_.write(std::string(text) + "\n");
  }
}

void progressView::frame(const ProgressFrame& f) {
  if (!f.Status.empty()) {
    transition(f.Status);
    // A status frame may carry what the revision ended with as well.
    if (f.Failure) failure_ = f.Failure;
    if (!f.Endpoints.empty()) endpoints_ = f.Endpoints;
    return;
  }
  if (f.Failure) {
    failure_ = f.Failure;
    return;
  }
  if (!f.Endpoints.empty()) {
    endpoints_ = f.Endpoints;
    return;
  }
  if (!buildLogs_) return;
  // Build output comes from the platform: its control characters are shown, not obeyed.
  println(fmt::format("  {} | {}", base::EscapeControls(f.Service), base::EscapeControls(f.Line)));
}

void progressView::note(std::string_view text) { println(text); }

void progressView::transition(const DeploymentStatus& status) {
  if (spinner_ && phaseOf(status) == phase_) {
    status_ = status;
    spinner_->Label(stepLabel(status));
    return;
  }
  close(status);
  status_ = status;
  phase_ = phaseOf(status);
  since_ = now_();
  if (phase_ != phase::none) {
    spinner_ = ui::Start(out_, stepLabel(status), spinnerOpts_);
    spinner_->Elapsed();
  }
}

void progressView::close(const DeploymentStatus& status) {
  if (!spinner_) return;
  const std::string took = elapsed();
  const std::string& s = status.str();
  if (s == "failed") {
    spinner_->Fail(phaseFailure(phase_, took));
  } else if (s == "cancelled") {
    spinner_->Fail(fmt::format("Cancelled after {}", took));
  } else if (s == "rolled_back") {
    spinner_->Fail(fmt::format("Superseded by a newer revision after {}", took));
  } else {
    spinner_->Done(phaseSummary(phase_, took));
  }
  spinner_.reset();
}

void progressView::abandon() {
  if (!spinner_) return;
  spinner_->Done(fmt::format("{} \u2014 stopped watching after {}", stepLabel(status_), elapsed()));
  spinner_.reset();
}

std::string progressView::elapsed() const { return compactDuration(now_() - since_); }

std::chrono::nanoseconds backoff(int attempt, std::chrono::nanoseconds unit) {
  if (attempt <= 1) return std::chrono::nanoseconds(0);
  return unit * (int64_t{1} << std::min(attempt - 2, 30));
}

base::Result<std::string> followRejoining(const base::Context& ctx, progressView& view,
                                          const zvclient::client::Client& client, const std::string& app,
                                          const std::string& revisionID,
                                          const zvclient::client::ProgressOptions& opts,
                                          const sleepFunc& sleep, const WatchLimits& limits) {
  int attempts = 0;
  for (;;) {
    const ui::TimePoint start = view.now();
    auto end = client.FollowDeployment(
        ctx, app, revisionID, [&view](const ProgressFrame& f) { view.frame(f); }, opts);
    if ((end.ok() && !end->empty()) || ctx.done()) return end.ok() ? std::move(end).value() : std::string();
    // Before any status only the platform's refusal, or a stream that closed
    // cleanly, is final: a connection that failed or fell silent is joined
    // again, as any later drop is (the revision was uploaded all the same).
    if (view.status().empty() && (end.ok() || base::as<APIError>(end.error()))) return end;
    attempts = view.now() - start < limits.shortConnection ? attempts + 1 : 1;
    if (attempts > limits.maxQuickDrops) return ErrLinkLost;
    view.note(kLostConnection);
    const auto wait = backoff(attempts, limits.backoffUnit);
    base::Error slept = sleep ? sleep(ctx, wait) : base::sleep(ctx, wait);
    if (slept || ctx.done()) return std::string();
  }
}

std::string endedAs(const DeploymentStatus& status) {
  const std::string& s = status.str();
  if (s == "failed") return "failed";
  if (s == "running") return "is running";
  if (s == "cancelled") return "was cancelled, superseded by a forced re-upload before it finished";
  if (s == "rolled_back") return "was rolled back";
  return base::EscapeControls(s);
}

namespace {

// The revision's status as the platform has it now, asked for at most limit;
// nullopt when the question fails.
std::optional<zvclient::client::Revision> revisionNow(const base::Context& ctx,
                                                      const zvclient::client::Client& client,
                                                      const std::string& app, const std::string& id,
                                                      const std::string& org,
                                                      std::chrono::nanoseconds limit) {
  auto [limited, cancel] = base::Context::WithTimeout(ctx, limit);
  auto rev = client.Revision(limited, app, id, org);
  cancel();
  if (!rev.ok()) return std::nullopt;
  return std::move(rev).value();
}

}  // namespace

base::Result<std::string> askHowItEnded(const base::Context& ctx, progressView& view,
                                        const zvclient::client::Client& client, const std::string& app,
                                        const upload::Deployment& dep, const std::string& org,
                                        const WatchLimits& limits) {
  auto rev = revisionNow(ctx, client, app, dep.ID, org, limits.revisionQuery);
  if (!rev || !rev->Status.Terminal()) return std::string();
  view.transition(rev->Status);
  if (rev->Failure) view.rememberFailure(*rev->Failure);
  std::string text = fmt::format("Deployment #{} {}.", dep.Sequence, endedAs(rev->Status));
  if (!rev->StatusReason.empty()) text += " " + base::EscapeControls(rev->StatusReason);
  return text;
}

std::string failureLine(const base::Writer& errOut, const std::optional<Failure>& failure) {
  if (!failure) return "";
  return fmt::format("\nWhy, in full:  {} ({})", ui::Link(errOut, base::EscapeControls(failure->URL)),
                     base::EscapeControls(failure->Reference));
}

std::string endpointAddress(const Endpoint& e) {
  if (e.URL && !e.URL->empty()) return base::EscapeControls(*e.URL);
  if (e.Host && !e.Host->empty() && e.Port)
    return fmt::format("{}:{}/{}", base::EscapeControls(*e.Host), *e.Port, base::EscapeControls(e.Protocol));
  if (e.HostUnknownReason && !e.HostUnknownReason->empty()) return base::EscapeControls(*e.HostUnknownReason);
  return "address unknown";
}

base::Status printEndpoints(base::Writer& out, const std::vector<Endpoint>& endpoints) {
  ZV_TRY(out.write("\nEndpoints:\n"));
  base::TabWriter tw(out);
  for (const Endpoint& e : endpoints)
    tw.write(fmt::format("  {}\t{}\n", base::EscapeControls(e.Service), endpointAddress(e)));
  return tw.flush();
}

namespace {

constexpr refusal::Row kProgressRefusals[] = {
    {.status = 404,
     .error = refusal::ErrorMember::Missing,
     .sentence = "{endpoint} cannot stream a deploy's progress \u2014 following one needs a newer platform\n"
                 "The revision was uploaded and is building; {hint}, or pass --detach to stop waiting on it"},
    {.status = 409,
     .extras = refusal::kOrganizations,
     .sentence = refusal::kChooseOrganization,
     .keepsAnswer = true},
    {.status = 503,
     .extras = refusal::kRetryAfter,
     .sentence = "{message} Try again in {retry}.\nThe revision was uploaded and is building; {hint}",
     .keepsAnswer = true},
    {.status = 503,
     .sentence = "{message}\nThe revision was uploaded and is building; {hint}",
     .keepsAnswer = true},
};

}  // namespace

base::Error explainProgressFailure(const DeployRun& run, const base::Error& err, const std::string& hint) {
  return refusal::Rewrite(err, kProgressRefusals,
                          {.endpoint = run.settings.endpoint, .more = {{"hint", hint}}});
}

base::Error detachLostOutput(const DeployRun& run, const std::string& app, const upload::Deployment& dep,
                             const base::Error& writeErr) {
  if (run.client) {
    auto [limited, cancel] =
        base::Context::WithTimeout(base::Context::WithoutCancel(run.ctx), run.limits.detach);
    // The platform learns that nobody watches; whatever it answers, the deploy carries on.
    (void)run.client->DetachDeployment(limited, app, dep.ID, run.settings.org);
    cancel();
  }
  return outputLost(writeErr, watchAt(run.err(), dep));
}

base::Status followDeployment(const DeployRun& run, const std::string& app, const upload::Deployment& dep,
                              bool buildLogs, bool browser, const std::string& onInterrupt) {
  const base::Context& ctx = run.ctx;
  const Settings& settings = run.settings;
  base::Writer& out = run.out();
  const base::Writer& errOut = run.err();
  const std::string hint = watchAt(errOut, dep);
  // An answer without an id names nothing to follow; a stream for "" would ask for another route.
  if (dep.ID.empty())
    return base::errorf("the platform accepted the upload but named no revision to follow; {}", hint);

  if (!run.client) return base::newError("no client to follow the revision with");
  const zvclient::client::Client& client = *run.client;
  auto [watch, cancelWatch] = base::Context::WithCancel(ctx);
  // Once standard output fails (its reader went away) there is nothing left to
  // watch for: the watch ends, and the deploy carries on detached.
  watchOutput shown(out, [cancelWatch = cancelWatch](const base::Error& err) { cancelWatch(err); });
  progressView view(shown, buildLogs);

  zvclient::client::ProgressOptions opts;
  opts.Org = settings.org;
  opts.Silence = std::chrono::duration_cast<std::chrono::milliseconds>(run.limits.silence);
  std::optional<interception> icpt;
  std::shared_ptr<causeQueue> causes;
  std::optional<watchSignalTask> signalTask;
  std::optional<interruption> intr;
  if (!onInterrupt.empty()) {
    icpt = interceptSignals();
    causes = std::make_shared<causeQueue>();
    intr.emplace(run, app, dep, onInterrupt, icpt->signals);
    signalTask.emplace(watch, cancelWatch, icpt->signals, causes);
    opts.OnInterrupt = onInterrupt;
    opts.Terminal = run.interactive();
  }
  // On every way out, once the outcome is settled: the watch ends, its signal
  // task with it, and the entry takes the signals back.
  struct release {
    base::CancelFunc cancel;
    std::optional<watchSignalTask>& task;
    std::optional<interception>& icpt;
    ~release() {
      cancel();
      task.reset();
      if (icpt) icpt->release();
    }
  } released{cancelWatch, signalTask, icpt};

  auto end = followRejoining(
      watch, view, client, app, dep.ID, opts,
      [&run](const base::Context& c, std::chrono::nanoseconds d) { return run.sleep(c, d); }, run.limits);
  if (!end.ok() && end.error() == ErrLinkLost)
    end = askHowItEnded(watch, view, client, app, dep, settings.org, run.limits);
  if (!end.ok()) {
    view.abandon();
    return explainProgressFailure(run, end.error(), hint);
  }

  if (!end->empty()) {
    if (!view.status().Terminal()) {
      // The closing frame's own status is not delivered: the platform says which it was.
      if (auto rev = revisionNow(watch, client, app, dep.ID, settings.org, run.limits.revisionQuery);
          rev && rev->Status.Terminal()) {
        view.transition(rev->Status);
        if (rev->Failure) view.rememberFailure(*rev->Failure);
      }
    }
    if (view.status().Terminal()) {
      view.close(view.status());
    } else {
      view.abandon();
    }
    run.report({app, dep, view.status().str(), view.endpoints(), false});
    ZV_TRY(out.write("\n"));
    const std::string text = base::EscapeControls(*end);
    if (view.status().Succeeded()) {
      ZV_TRY(out.write(text + "\n"));
      if (!view.endpoints().empty()) ZV_TRY(printEndpoints(out, view.endpoints()));
      return {};
    }
    if (view.failure()) run.openIfEnabled(out, browser, view.failure()->URL);
    return base::newError(text + failureLine(errOut, view.failure()));
  }

  view.abandon();
  if (watch.done()) {
    const base::Error lost = shown.failure();
    if (intr) {
      signalTask.reset();  // it has ended with the watch; the queue is the main task's now
      base::Error cause = stoppedBy(ctx, *causes);
      // A signal that came with the lost output (Ctrl-C ends `tee` and zv together) keeps its rules.
      if (!cause && lost)
        if (auto sig = icpt->signals->poll()) cause = base::SignalCause(*sig);
      if (cause) return intr->resolve(ctx, cause, static_cast<bool>(lost));
    }
    if (lost && !ctx.done()) return detachLostOutput(run, app, dep, lost);
    return stoppedWatching(ctx, out, hint);
  }
  return base::errorf(
      "the connection to {} closed before the deploy finished\n"
      "Nothing is known to be wrong with the revision; {}, or pass --detach to stop waiting on it",
      ui::endpointText(settings.endpoint), hint);
}

}  // namespace zv::deploy
