#include "dockercli/dockercli.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "archive/gzip_writer.h"
#include "base/child.h"
#include "base/files.h"
#include "base/fs.h"
#include "base/text.h"
#include "base/wait.h"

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
  child.setNonBlocking();
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<base::FdWaiter> waiter, base::FdWaiter::Make(ctx));
  char errBuf[4096];
  while (child.stdoutFd() >= 0 || child.stderrFd() >= 0) {
    if (ctx.done()) return ctx.err();
    base::WaitItem items[2];
    size_t n = 0;
    int iOut = -1, iErr = -1;
    if (child.stdoutFd() >= 0) {
      iOut = static_cast<int>(n);
      items[n++] = {child.stdoutFd()};
    }
    if (child.stderrFd() >= 0) {
      iErr = static_cast<int>(n);
      items[n++] = {child.stderrFd()};
    }
    ZV_TRY(waiter->wait({items, n}));
    if (iOut >= 0 && items[iOut].ready) {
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
    if (iErr >= 0 && items[iErr].ready) {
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
  // Usually the empty archive file the caller made for it: written over.
  auto opened = base::OpenWrite(path, 0666);
  if (!opened.ok()) return fail(opened.error());
  base::Fd file = std::move(opened).value();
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
  if (base::Status closed = base::Close(file, path); !closed.ok() && !closeErr) closeErr = closed.error();
  if (ctx.done()) return fail(ctx.err());
  if (copyErr || closeErr) return fail(base::join({copyErr, closeErr}));
  if (runErr)
    return base::wrapf(runErr, "docker save {}: {} ({})", reference, runErr.message(), trimmed(errText));
  return gz.digest();
}

}  // namespace zv::dockercli
