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
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return base::errorf("create pipe: {}", std::strerror(errno));
  return std::unique_ptr<Pipe>(new Pipe(fd, fd));
#else
  int fds[2];
  if (::pipe(fds) != 0) return base::errorf("create pipe: {}", std::strerror(errno));
  for (int fd : fds) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  return std::unique_ptr<Pipe>(new Pipe(fds[0], fds[1]));
#endif
}

Pipe::Pipe(int readFd, int writeFd) : readFd_(readFd), writeFd_(writeFd) {}

Pipe::~Pipe() {
  ::close(readFd_);
  if (writeFd_ != readFd_) ::close(writeFd_);
}

void Pipe::raise() {
  if (raised_) return;
  raised_ = true;
#ifdef __linux__
  uint64_t one = 1;
  ssize_t r = ::write(writeFd_, &one, sizeof one);
#else
  char one = 1;
  ssize_t r = ::write(writeFd_, &one, 1);
#endif
  (void)r;  // cannot fail short of a full counter, which one pending ring never reaches
}

void Pipe::lower() {
  if (!raised_) return;
  raised_ = false;
#ifdef __linux__
  uint64_t v = 0;
  ssize_t r = ::read(readFd_, &v, sizeof v);
#else
  char v = 0;
  ssize_t r = ::read(readFd_, &v, 1);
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
