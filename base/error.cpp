#include "base/error.h"

namespace base {
namespace {

class PlainError final : public ErrorNode {
 public:
  explicit PlainError(std::string msg) : msg_(std::move(msg)) {}
  std::string message() const override { return msg_; }

 private:
  std::string msg_;
};

class WrappedError final : public ErrorNode {
 public:
  WrappedError(std::string msg, Error cause) : msg_(std::move(msg)), cause_(std::move(cause)) {}
  std::string message() const override { return msg_; }
  std::vector<Error> unwrap() const override { return {cause_}; }

 private:
  std::string msg_;
  Error cause_;
};

class JoinedError final : public ErrorNode {
 public:
  explicit JoinedError(std::vector<Error> errs) : errs_(std::move(errs)) {}
  std::string message() const override {
    std::string out;
    for (size_t i = 0; i < errs_.size(); ++i) {
      if (i) out += '\n';
      out += errs_[i].message();
    }
    return out;
  }
  std::vector<Error> unwrap() const override { return errs_; }

 private:
  std::vector<Error> errs_;
};

}  // namespace

std::vector<Error> ErrorNode::unwrap() const { return {}; }

std::vector<Error> Error::unwrap() const { return node_ ? node_->unwrap() : std::vector<Error>{}; }

Error newError(std::string message) { return makeError<PlainError>(std::move(message)); }

Error wrapped(std::string message, Error cause) {
  return makeError<WrappedError>(std::move(message), std::move(cause));
}

Error wrap(std::string_view context, Error cause) {
  if (!cause) return {};
  std::string msg(context);
  msg += ": ";
  msg += cause.message();
  return wrapped(std::move(msg), std::move(cause));
}

Error join(std::vector<Error> errs) {
  std::erase_if(errs, [](const Error& e) { return !e; });
  if (errs.empty()) return {};
  return makeError<JoinedError>(std::move(errs));
}

bool is(const Error& err, const Error& target) {
  if (!err) return !target;
  if (err == target) return true;
  for (const Error& e : err.unwrap())
    if (is(e, target)) return true;
  return false;
}

}  // namespace base
