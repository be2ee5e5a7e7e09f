// `zv deploy`: the command and its options. The action names the application
// and the deployment, fills one DeployRun from the run's settings and hooks,
// and hands it to the deploy layer (deploy/plan.h).
#pragma once

#include <memory>

#include "base/io.h"
#include "cli/command.h"
#include "deploy/run.h"

namespace zv::cli {

struct Settings;

// A DeployRun on cmd's context and streams: the settings as plain values, the
// shell's seams (terminal test, sleep, browser, prompts, explanation, token
// ladder) and the stages and watch limits of settings.hooks. Its plan,
// options and client are left to the caller.
deploy::DeployRun deployRun(const Command& cmd, const Settings& settings);

// The `deploy` command.
std::unique_ptr<Command> newDeployCmd(Settings& settings, const base::Streams& streams);

}  // namespace zv::cli
