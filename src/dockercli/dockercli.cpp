#include "dockercli/dockercli.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "archive/gzip_writer.h"
#include "base/child.h"
#include "base/fs.h"
#include "base/text.h"

namespace zv::dockercli {
namespace {

constexpr size_t kStderrLimit = 64 << 10;

base::ChildCommand docker(std::vector<std::string> args) {
  base::ChildCommand cmd;
  cmd.program = "docker";
  cmd.args = std::move(args);
  // The platform's API token is no business of docker's.
  cmd.env = base::Environ({"ZV_TOKEN"});
  return cmd;
}

std::string trimmed(const std::string& s) { return std::string(base::TrimSpace(s)); }

// Moves the child's standard output into sink and its standard error into errText
// until both end; stops at the first failure of the sink or when ctx ends.
base::Error pump(const base::Context& ctx, base::Child& child, archive::HashingGzipWriter& sink,
                 std::string& errText) {
  for (int fd : {child.stdoutFd(), child.stderrFd()}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  base::Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return base::errorf("eventfd: {}", base::errnoText(errno));
  const int wakeFd = wake.get();
  base::Registration reg = ctx.onDone([wakeFd] {
    uint64_t one = 1;
    (void)!::write(wakeFd, &one, sizeof one);
  });
  char errBuf[4096];
  while (child.stdoutFd() >= 0 || child.stderrFd() >= 0) {
    if (ctx.done()) return ctx.err();
    pollfd fds[3];
    nfds_t n = 0;
    int iOut = -1, iErr = -1;
    if (child.stdoutFd() >= 0) {
      iOut = static_cast<int>(n);
      fds[n++] = {child.stdoutFd(), POLLIN, 0};
    }
    if (child.stderrFd() >= 0) {
      iErr = static_cast<int>(n);
      fds[n++] = {child.stderrFd(), POLLIN, 0};
    }
    fds[n++] = {wakeFd, POLLIN, 0};
    int timeout = -1;
    if (auto left = ctx.remaining())
      timeout = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(*left).count()) + 1;
    if (::poll(fds, n, timeout) < 0) {
      if (errno == EINTR) continue;
      return base::errorf("poll: {}", base::errnoText(errno));
    }
    if (iOut >= 0 && fds[iOut].revents != 0) {
      std::span<char> space = sink.space();
      ssize_t got = ::read(child.stdoutFd(), space.data(), space.size());
      if (got > 0) {
        ZV_TRY(sink.commit(static_cast<size_t>(got)));
      } else if (got == 0) {
        child.closeStdout();
      } else if (errno != EAGAIN && errno != EINTR) {
        return base::errorf("read: {}", base::errnoText(errno));
      }
    }
    if (iErr >= 0 && fds[iErr].revents != 0) {
      ssize_t got = ::read(child.stderrFd(), errBuf, sizeof errBuf);
      if (got > 0) {
        errText.append(errBuf, std::min(static_cast<size_t>(got),
                                        kStderrLimit - std::min(kStderrLimit, errText.size())));
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        child.closeStderr();
      }
    }
  }
  return {};
}

}  // namespace

bool Available() { return !base::LookPath("docker").empty(); }

base::Result<bool> Inspect(const base::Context& ctx, const std::string& reference) {
  base::RunOutput out;
  base::Error err = base::RunChild(ctx, docker({"image", "inspect", reference}), "", out, 0);
  if (!err) return true;
  if (base::as<base::ExitError>(err) && !ctx.done()) return false;
  return base::wrapf(err, "docker image inspect {}: {}", reference, err.message());
}

base::Status Pull(const base::Context& ctx, const std::string& reference) {
  base::ChildCommand cmd = docker({"pull", reference});
  cmd.pipeStderr = true;
  base::RunOutput out;
  base::Error err = base::RunChild(ctx, cmd, "", out, kStderrLimit);
  if (!err) return {};
  return base::wrapf(err, "docker pull {}: {} ({})", reference, err.message(), trimmed(out.err));
}

std::string Platform(const base::Context& ctx, const std::string& reference) {
  base::ChildCommand cmd = docker({"image", "inspect", "--format", "{{.Os}}/{{.Architecture}}", reference});
  cmd.pipeStdout = true;
  base::RunOutput out;
  if (base::RunChild(ctx, cmd, "", out, 4096)) return {};
  return trimmed(out.out);
}

base::Result<std::string> Save(const base::Context& ctx, const std::string& reference,
                               const std::string& path) {
  auto fail = [&](const base::Error& cause) {
    return base::wrapf(cause, "docker save {}: {}", reference, cause.message());
  };
  base::Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (file.get() < 0) return fail(base::pathError("open", path, errno));
  base::ChildCommand cmd = docker({"save", reference});
  cmd.pipeStdout = true;
  cmd.pipeStderr = true;
  auto started = base::Child::Start(cmd);
  if (!started.ok()) return fail(started.error());
  base::Child& child = **started;

  archive::FileOutput out(file.get(), path);
  archive::HashingGzipWriter gz(out, archive::kImageGzip);
  std::string errText;
  base::Error copyErr = pump(ctx, child, gz, errText);
  base::Error closeErr;
  if (copyErr) {
    // Nobody reads the pipe any more: end the child before waiting for it.
    child.closeStdout();
    child.closeStderr();
    child.kill();
  } else {
    closeErr = base::errorOf(gz.finish());
  }
  base::Error runErr = child.wait(ctx);
  if (::close(file.release()) != 0 && !closeErr) closeErr = base::pathError("close", path, errno);
  if (ctx.done()) return fail(ctx.err());
  if (copyErr || closeErr) return fail(base::join({copyErr, closeErr}));
  if (runErr)
    return base::wrapf(runErr, "docker save {}: {} ({})", reference, runErr.message(), trimmed(errText));
  return gz.digest();
}

}  // namespace zv::dockercli
