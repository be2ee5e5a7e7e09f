// Interrupt handling of the rollout watch. Four tasks meet here: the entry's
// signal task hands signals to the watch's queue (never waiting: a full queue
// drops them); the watch's signal task takes the first one, records its cause
// in a slot written once and cancels the watch with it; the main task, once
// the stream has returned, resolves that cause; and while it asks, a reading
// task reads the answer from the shared answer reader. The reading task
// delivers into a slot written once and then ends the wait by cancelling the
// question's context, so the main task waits on a single thing (the signal
// queue, bounded by that context). When a further signal ends the question
// instead, the reading task is told to stop and joined: its wait for input
// wakes at once and its late answer is never looked at.
//
// The detach and cancel requests run on contexts that keep the command's
// values but not its cancellation, so they are still sent after the watch's
// context (or the root's) has ended, each with its own time limit.
#include "deploy/interrupt.h"

#include <csignal>

#include "base/text.h"
#include "ui/link.h"
#include "ui/spinner.h"

namespace zv::deploy {

using base::Interrupted;
using base::SignalCause;
using base::Terminated;
using base::withExitCode;
using zvclient::client::APIError;

namespace {

constexpr size_t kWatchQueue = 4;

std::string upperFirst(std::string s) {
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

std::string carriesOn(const std::string& hint) {
  return fmt::format("\nThe deploy carries on without this terminal \u2014 {}\n", hint);
}

}  // namespace

std::string watchAt(const base::Writer& errOut, const upload::Deployment& dep) {
  if (!dep.URL.empty()) return "watch it at " + ui::Link(errOut, base::EscapeControls(dep.URL));
  return fmt::format("watch deployment #{} on the platform", dep.Sequence);
}

interception interceptSignals() {
  auto q = std::make_shared<SignalQueue>(kWatchQueue);
  base::registerWatcher(q);
  return {q, [] { base::clearWatcher(); }};
}

watchSignalTask::watchSignalTask(base::Context watch, base::CancelFunc cancelWatch,
                                 std::shared_ptr<SignalQueue> signals, std::shared_ptr<causeQueue> causes)
    : thread_([watch = std::move(watch), cancelWatch = std::move(cancelWatch), signals = std::move(signals),
               causes = std::move(causes)] {
        std::optional<int> sig = signals->take(watch);
        if (!sig) return;
        base::Error cause = SignalCause(*sig);
        causes->put(cause);
        cancelWatch(cause);
      }) {}

void watchSignalTask::join() {
  if (thread_.joinable()) thread_.join();
}

base::Error stoppedBy(const base::Context& parent, const causeQueue& causes) {
  if (auto cause = causes.take()) return *cause;
  base::Error cause = parent.cause();
  if (base::is(cause, Interrupted) || base::is(cause, Terminated)) return cause;
  return {};
}

std::optional<std::string> parseInterruptAnswer(std::string_view text, const std::string& fallback) {
  const std::string answer = base::ToLower(base::TrimSpace(text));
  if (answer.empty()) return fallback;
  if (answer == "d" || answer == kDetachAnswer) return std::string(kDetachAnswer);
  if (answer == "t" || answer == kTerminateAnswer) return std::string(kTerminateAnswer);
  return std::nullopt;
}

base::Error cancelRefused(const DeployRun& run, const base::Error& err, const base::Error& cause,
                          const std::string& hint) {
  const int code = base::TerminationStatus(cause) ? base::TerminationStatus(cause) : 1;
  const APIError* api = base::as<APIError>(err);
  if (api && api->Status == 409) {
    // The platform's words are shown, not obeyed.
    const std::string message = base::EscapeControls(api->Error());
    if (api->RevisionStatus.str() == "deploying")
      return withExitCode(
          code, base::wrapf(err, "too late to cancel: {}\nThe rollout is already changing the stack; {}",
                            message, hint));
    return withExitCode(code, base::wrapf(err, "nothing to cancel: {}\n{}", message, upperFirst(hint)));
  }
  if (run.missingRoute(err))
    return withExitCode(
        code,
        run.newerPlatform(err, fmt::format("cannot cancel a rollout \u2014 that needs a newer platform\n"
                                           "The deploy carries on; {}",
                                           hint)));
  base::Error explained = run.explain(err);
  return withExitCode(code,
                      base::wrapf(explained, "the cancel request failed: {}\nThe deploy may carry on; {}",
                                  explained.message(), hint));
}

base::Error stoppedWatching(const base::Context& parent, base::Writer& out, const std::string& hint) {
  base::Error cause = parent.cause();
  if (base::is(cause, Interrupted)) {
    if (base::Status st = out.write(carriesOn(hint)); !st.ok()) return outputLost(st.error(), hint);
    return {};
  }
  const int status = base::TerminationStatus(cause);
  const std::string why =
      status ? "zv received " + base::TerminationSignal(cause) : std::string("the watch was cancelled");
  return withExitCode(status ? status : 1,
                      base::errorf("{} before the deploy finished\nThe outcome is not known; {}", why, hint));
}

base::Error outputLost(const base::Error& writeErr, const std::string& hint) {
  return withExitCode(1, base::wrapf(writeErr, "{}\nThe deploy carries on without this terminal \u2014 {}",
                                     writeErr.message(), hint));
}

base::Status watchOutput::write(std::string_view data) {
  base::Status st = out_.write(data);
  if (st.ok()) return st;
  bool first = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!failure_) {
      failure_ = st.error();
      first = true;
    }
  }
  if (first && onFailure_) onFailure_(st.error());
  return st;
}

base::Error watchOutput::failure() const {
  std::lock_guard<std::mutex> l(mu_);
  return failure_;
}

interruption::interruption(const DeployRun& run, std::string app, upload::Deployment dep,
                           std::string fallback, std::shared_ptr<SignalQueue> signals)
    : run_(run),
      client_(*run.client),
      app_(std::move(app)),
      dep_(std::move(dep)),
      fallback_(std::move(fallback)),
      signals_(std::move(signals)) {}

std::string interruption::hint() const { return watchAt(run_.err(), dep_); }

base::Error interruption::resolve(const base::Context& parent, const base::Error& cause, bool outputFailed) {
  const bool person = run_.interactive();
  if (base::is(cause, Interrupted) && person) {
    // With its output gone nobody sees a question: the configured answer runs.
    const std::string answer = outputFailed ? fallback_ : ask();
    if (answer == kDetachAnswer) return detach(parent);
  }
  return terminate(parent, cause);
}

std::string interruption::ask() {
  base::Writer& out = run_.out();
  base::Status asked =
      base::print(out,
                  "\nThe deploy is still running on the platform.\n"
                  "  d) detach     stop watching, and let the deploy carry on (exit 0)\n"
                  "  t) terminate  cancel the rollout, and keep the previous revision up (exit 130)\n"
                  "Choose d or t. Enter or Ctrl-C again: {}. ",
                  fallback_);
  // A question nobody can see is not asked.
  if (!asked.ok()) return fallback_;
  const auto& readAnswer = run_.hooks.readAnswer;
  auto answer = std::make_shared<onceSlot<std::string>>();
  // Ended by the reading task once it delivered, or by this task to stop it.
  auto [question, endQuestion] = base::Context::WithCancel(base::Context::Background());
  std::thread reading([&readAnswer, &out, answer, question = question, endQuestion = endQuestion,
                       fallback = fallback_] {
    for (;;) {
      auto line = readAnswer ? readAnswer(question) : base::Result<std::string>(base::newError("no answer"));
      if (question.done()) return;  // the question ended without this answer
      std::optional<std::string> chosen = line.ok() ? parseInterruptAnswer(*line, fallback) : fallback;
      if (chosen) {
        answer->put(*chosen);
        endQuestion();
        return;
      }
      (void)out.write("Choose d or t: ");
    }
  });
  std::optional<int> sig = signals_->take(question);
  endQuestion();
  reading.join();
  if (sig) {
    (void)out.write("\n");
    return *sig == SIGINT ? fallback_ : kTerminateAnswer;
  }
  return answer->take().value_or(fallback_);
}

base::Error interruption::detach(const base::Context& parent) {
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::WithoutCancel(parent), run_.limits.detach);
  // The platform learns that nobody watches any more; whatever it answers, the deploy carries on.
  (void)client_.DetachDeployment(ctx, app_, dep_.ID, run_.settings.org);
  cancel();
  if (base::Status st = run_.out().write(carriesOn(hint())); !st.ok()) return outputLost(st.error(), hint());
  return {};
}

base::Error interruption::terminate(const base::Context& parent, const base::Error& cause) {
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::WithoutCancel(parent), run_.limits.cancel);
  ui::Spinner spin =
      ui::Start(run_.out(), fmt::format("Cancelling the rollout of revision #{}", dep_.Sequence));
  // A further signal while the request hangs ends the wait at once: the user
  // asked twice, and the platform's answer may never come.
  std::optional<int> again;
  std::thread watching([this, &again, ctx = ctx, cancel = cancel] {
    again = signals_->take(ctx);
    if (again) cancel(SignalCause(*again));
  });
  auto cancelled = client_.CancelDeployment(ctx, app_, dep_.ID, run_.settings.org);
  cancel();
  watching.join();
  if (again && !cancelled.ok()) {
    spin.Stop();
    int status = base::TerminationStatus(SignalCause(*again));
    if (!status) status = base::TerminationStatus(cause);
    return withExitCode(status ? status : 1,
                        base::errorf("the outcome of the cancel is unknown \u2014 {}", hint()));
  }
  if (!cancelled.ok()) {
    spin.Fail(fmt::format("Could not cancel revision #{}", dep_.Sequence));
    return cancelRefused(run_, cancelled.error(), cause, hint());
  }
  spin.Done(fmt::format("Cancelled revision #{}", cancelled->Sequence));
  return withExitCode(130,
                      base::errorf("the rollout of revision #{} is cancelled; the previous revision stays up",
                                   cancelled->Sequence));
}

}  // namespace zv::deploy
