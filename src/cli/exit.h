// Exit statuses and signal routing live in base/exit.h, below both the shell
// and the deploy layer; the shell's code names them as its own.
#pragma once

#include "base/exit.h"

namespace zv::cli {

using base::clearWatcher;
using base::ExitCode;
using base::exitError;
using base::Interrupted;
using base::registerWatcher;
using base::RouteSignal;
using base::SignalCause;
using base::SignalQueue;
using base::Terminated;
using base::withExitCode;

}  // namespace zv::cli
