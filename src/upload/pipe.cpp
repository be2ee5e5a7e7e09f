// The pipe keeps no buffer of its own: the writer's bytes stay where they are
// until the reader copies them out, and the writer waits for that. The
// descriptor is only a doorbell for poll(): an eventfd on Linux, a self-pipe
// elsewhere, rung while data waits or the writing side has closed.
#include "upload/pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifdef __linux__
#include <sys/eventfd.h>
#endif

namespace zv::upload {

const base::Error ErrClosedPipe = base::newError("write on closed pipe");

namespace {
const base::Error ErrReadClosed = base::newError("read on closed pipe");
}

base::Result<std::unique_ptr<Pipe>> Pipe::Make() {
#ifdef __linux__
  base::Fd fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (fd.get() < 0) return base::errorf("create pipe: {}", base::errnoText(errno));
  return std::unique_ptr<Pipe>(new Pipe(std::move(fd), base::Fd()));
#else
  int fds[2];
  if (::pipe(fds) != 0) return base::errorf("create pipe: {}", base::errnoText(errno));
  base::Fd rd(fds[0]), wr(fds[1]);
  for (int fd : fds) {
    int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0 || ::fcntl(fd, F_SETFD, FD_CLOEXEC) < 0)
      return base::errorf("create pipe: {}", base::errnoText(errno));
  }
  return std::unique_ptr<Pipe>(new Pipe(std::move(rd), std::move(wr)));
#endif
}

// With an eventfd one descriptor serves both ends.
Pipe::Pipe(base::Fd readFd, base::Fd writeFd) : readFd_(std::move(readFd)), writeFd_(std::move(writeFd)) {}

Pipe::~Pipe() = default;

int Pipe::doorbell() const { return writeFd_.get() >= 0 ? writeFd_.get() : readFd_.get(); }

void Pipe::raise() {
  if (raised_) return;
  raised_ = true;
#ifdef __linux__
  uint64_t one = 1;
  ssize_t r = ::write(doorbell(), &one, sizeof one);
#else
  char one = 1;
  ssize_t r = ::write(doorbell(), &one, 1);
#endif
  (void)r;  // cannot fail short of a full counter, which one pending ring never reaches
}

void Pipe::lower() {
  if (!raised_) return;
  raised_ = false;
#ifdef __linux__
  uint64_t v = 0;
  ssize_t r = ::read(readFd_.get(), &v, sizeof v);
#else
  char v = 0;
  ssize_t r = ::read(readFd_.get(), &v, 1);
#endif
  (void)r;  // EAGAIN only if nothing was rung, which raised_ rules out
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
