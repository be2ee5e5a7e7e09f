// What an interrupt or terminate signal means while a rollout is watched: the
// watch takes the signals over from the entry, asks detach or terminate when a
// person is at the terminal, and ends with a definite message and status
// (0 detached, 130 cancelled, 1 or 143 when the cancel was refused).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/exit.h"
#include "base/io.h"
#include "deploy/run.h"
#include "upload/records.h"
#include "zvclient/client/client.h"

namespace zv::deploy {

using base::SignalQueue;

inline constexpr const char* kDetachAnswer = "detach";
inline constexpr const char* kTerminateAnswer = "terminate";

// The watch hint: "watch it at <link>" for an answer with a URL (the link
// judged on errOut), else "watch deployment #%d on the platform".
std::string watchAt(const base::Writer& errOut, const upload::Deployment& dep);

// A slot written at most once: the first put wins and no writer ever waits.
// Thread-safe.
template <typename T>
class onceSlot {
 public:
  // True when value was stored (the slot was empty).
  bool put(T value) {
    std::lock_guard<std::mutex> l(mu_);
    if (value_) return false;
    value_ = std::move(value);
    return true;
  }
  // The stored value, if any, without waiting.
  std::optional<T> take() const {
    std::lock_guard<std::mutex> l(mu_);
    return value_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<T> value_;  // guarded by mu_
};

// The cause of the first signal, from the watch's signal task to the main task.
using causeQueue = onceSlot<base::Error>;

// The watch's own signal queue (capacity 4), registered in the watcher slot,
// and the release operation that empties the slot again.
struct interception {
  std::shared_ptr<SignalQueue> signals;
  std::function<void()> release;
};
interception interceptSignals();

// The watch's signal task: waits for the first signal on signals (then puts its
// cause into causes and cancels the watch with it) or for watch to end. The
// thread is joined when the task is destroyed or join() is called.
class watchSignalTask {
 public:
  watchSignalTask(base::Context watch, base::CancelFunc cancelWatch, std::shared_ptr<SignalQueue> signals,
                  std::shared_ptr<causeQueue> causes);
  ~watchSignalTask() { join(); }
  watchSignalTask(const watchSignalTask&) = delete;
  watchSignalTask& operator=(const watchSignalTask&) = delete;
  // Waits for the task to end; it ends once the watch's context has ended.
  void join();

 private:
  std::thread thread_;
};

// The cause that stopped the watch: the queued one, else the parent context's
// cause when that is (or wraps) Interrupted or Terminated; null otherwise.
base::Error stoppedBy(const base::Context& parent, const causeQueue& causes);

// parseInterruptAnswer: trimmed and lower-cased; "" gives fallback, "d" and
// "detach" detach, "t" and "terminate" terminate; anything else is nullopt.
std::optional<std::string> parseInterruptAnswer(std::string_view text, const std::string& fallback);

// The refused or failed cancel as the user's error: status 143 after
// Terminated, else 1. The run's endpoint names the platform in the "newer
// platform" row.
base::Error cancelRefused(const DeployRun& run, const base::Error& err, const base::Error& cause,
                          const std::string& hint);

// The ending when the watch stopped without a cause that resolve handles, by
// the parent context's cause: "carries on" (no error) after Interrupted, 143
// after SIGTERM (129 after SIGHUP, 131 after SIGQUIT), 1 otherwise.
base::Error stoppedWatching(const base::Context& parent, base::Writer& out, const std::string& hint);

// Standard output failed during the watch (its reader went away): the error,
// status 1, "<write error>\nThe deploy carries on without this terminal — <hint>".
base::Error outputLost(const base::Error& writeErr, const std::string& hint);

// A writer in front of the watch's output that remembers its first failed
// write and reports it, once, to onFailure (from whichever thread wrote).
class watchOutput final : public base::Writer {
 public:
  watchOutput(base::Writer& out, std::function<void(const base::Error&)> onFailure)
      : out_(out), onFailure_(std::move(onFailure)) {}
  base::Status write(std::string_view data) override;
  bool isTerminal() const override { return out_.isTerminal(); }
  int fd() const override { return out_.fd(); }
  // The first failed write's error, or null.
  base::Error failure() const;

 private:
  base::Writer& out_;
  std::function<void(const base::Error&)> onFailure_;
  mutable std::mutex mu_;
  base::Error failure_;  // guarded by mu_
};

// One watched deploy's interrupt handling, on the run's client.
class interruption {
 public:
  interruption(const DeployRun& run, std::string app, upload::Deployment dep, std::string fallback,
               std::shared_ptr<SignalQueue> signals);

  // The decision for the cause that stopped the watch: ask (Ctrl-C with a
  // person at the terminal), then detach or terminate. outputFailed: standard
  // output already failed, so no question can be asked and Ctrl-C runs the
  // fallback.
  base::Error resolve(const base::Context& parent, const base::Error& cause, bool outputFailed = false);
  // The question; the answer typed, or the fallback (input ended, a second
  // Ctrl-C, the question could not be written) or "terminate" (any other
  // signal while asking).
  std::string ask();
  // Tells the platform the terminal left (limits.detach, 5 s; errors ignored);
  // fails only when the "carries on" line cannot be written (outputLost).
  base::Error detach(const base::Context& parent);
  // Cancels the rollout (limits.cancel, 30 s): 130 when confirmed, else
  // cancelRefused. Another signal while the request is pending abandons it:
  // "the outcome of the cancel is unknown — <hint>", status 1 (143, 129 or
  // 131 after a terminating signal).
  base::Error terminate(const base::Context& parent, const base::Error& cause);

 private:
  std::string hint() const;

  const DeployRun& run_;
  zvclient::client::Client client_;
  std::string app_;
  upload::Deployment dep_;
  std::string fallback_;
  std::shared_ptr<SignalQueue> signals_;
};

}  // namespace zv::deploy
