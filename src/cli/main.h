// The process entry: root context, signal routing, the root command, the one
// printing of the final error and the exit status.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/io.h"
#include "cli/command.h"
#include "cli/hooks.h"

namespace zv::cli {

// main() of zv.
int Main(int argc, char** argv);

// The entry's steps with given arguments and streams; extend, when set, may
// add commands to the root before it runs, and hooks replace the run's seams
// (tests use both). A failed write to streams.out fails the run even when the
// command itself ignored it.
int Run(const std::vector<std::string>& args, const base::Streams& streams,
        const std::function<void(Command& root)>& extend = {}, const Hooks& hooks = DefaultHooks());

}  // namespace zv::cli
