// The pipe keeps no buffer of its own: the writer's bytes stay where they are
// until the reader copies them out, and the writer waits for that. The
// descriptor is only a doorbell for poll(), rung while data waits or the
// writing side has closed.
#include "upload/pipe.h"

#include <algorithm>
#include <cstring>

namespace zv::upload {

const base::Error ErrClosedPipe = base::newError("write on closed pipe");

namespace {
const base::Error ErrReadClosed = base::newError("read on closed pipe");
}

base::Result<std::unique_ptr<Pipe>> Pipe::Make() {
  auto bell = base::Doorbell::Make();
  if (!bell.ok()) return base::wrapf(bell.error(), "create pipe: {}", bell.error().message());
  return std::unique_ptr<Pipe>(new Pipe(std::move(bell).value()));
}

Pipe::Pipe(base::Doorbell bell) : bell_(std::move(bell)) {}

Pipe::~Pipe() = default;

void Pipe::raise() {
  if (raised_) return;
  raised_ = true;
  bell_.ring();
}

void Pipe::lower() {
  if (!raised_) return;
  raised_ = false;
  bell_.clear();
}

base::Status Pipe::write(std::string_view data) {
  std::unique_lock lock(mu_);
  if (readClosed_ || writeClosed_) return ErrClosedPipe;
  if (data.empty()) return {};
  pending_ = data.data();
  left_ = data.size();
  raise();
  cv_.notify_all();
  cv_.wait(lock, [&] { return left_ == 0 || readClosed_; });
  if (left_ > 0) {
    pending_ = nullptr;
    left_ = 0;
    return ErrClosedPipe;
  }
  return {};
}

base::Result<size_t> Pipe::read(char* buf, size_t n) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return readClosed_ || left_ > 0 || writeClosed_ || n == 0; });
  if (readClosed_) return ErrReadClosed;
  if (n == 0) return size_t{0};
  if (left_ > 0) {
    size_t k = std::min(n, left_);
    std::memcpy(buf, pending_, k);
    pending_ += k;
    left_ -= k;
    if (left_ == 0) {
      pending_ = nullptr;
      if (!writeClosed_) lower();
      cv_.notify_all();
    }
    return k;
  }
  if (writeErr_) return writeErr_;
  return size_t{0};
}

void Pipe::closeWrite(base::Error err) {
  std::lock_guard lock(mu_);
  if (writeClosed_) return;
  writeClosed_ = true;
  writeErr_ = std::move(err);
  raise();
  cv_.notify_all();
}

void Pipe::closeRead() {
  std::lock_guard lock(mu_);
  readClosed_ = true;
  cv_.notify_all();
}

}  // namespace zv::upload
