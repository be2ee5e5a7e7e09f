// Error values: a cheap shared handle to an immutable node with a message and,
// optionally, the errors it wraps. Identity and type tests look through the chain.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace base {

class Error;

// One link of an error chain. Subclass it for errors that carry data; callers
// reach the data with base::as<T>.
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  virtual std::string message() const = 0;
  // The errors this one wraps: none, one, or several for a joined error.
  virtual std::vector<Error> unwrap() const;
};

// A null Error means "no error". Copies share the node; equality is identity.
class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  explicit operator bool() const { return node_ != nullptr; }
  std::string message() const { return node_ ? node_->message() : std::string(); }
  const ErrorNode* node() const { return node_.get(); }
  std::vector<Error> unwrap() const;

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

// A plain error with a fixed message (also used for sentinels).
[[nodiscard]] Error newError(std::string message);

// fmt-formatted plain error.
template <class... Args>
[[nodiscard]] Error errorf(fmt::format_string<Args...> f, Args&&... args) {
  return newError(fmt::format(f, std::forward<Args>(args)...));
}

// An error whose message is `message` (already containing the cause's text where
// the caller wants it) and which unwraps to `cause`.
[[nodiscard]] Error wrapped(std::string message, Error cause);

// "context: <cause message>", unwrapping to cause. A null cause yields null.
[[nodiscard]] Error wrap(std::string_view context, Error cause);

// Message formatted with fmt where the cause's message is one of the arguments,
// e.g. wrapf(err, "decode {} response: {}", what, err.message()).
template <class... Args>
[[nodiscard]] Error wrapf(Error cause, fmt::format_string<Args...> f, Args&&... args) {
  return wrapped(fmt::format(f, std::forward<Args>(args)...), std::move(cause));
}

// Several errors as one: messages joined by newlines; null entries dropped;
// null when nothing is left.
[[nodiscard]] Error join(std::vector<Error> errs);

// True when err or any error it wraps (depth-first) is target (by identity).
[[nodiscard]] bool is(const Error& err, const Error& target);

// The first node in the chain of dynamic type T, or nullptr.
template <class T>
[[nodiscard]] const T* as(const Error& err) {
  if (!err) return nullptr;
  if (auto* t = dynamic_cast<const T*>(err.node())) return t;
  for (const Error& e : err.unwrap())
    if (auto* t = as<T>(e)) return t;
  return nullptr;
}

// Builds an Error from a custom node type.
template <class T, class... Args>
[[nodiscard]] Error makeError(Args&&... args) {
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

}  // namespace base
