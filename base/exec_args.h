// The vectors a started program receives, built before the start: a forked
// child may then make only async-signal-safe calls. Shared by the system
// backends of base/child.h.
#pragma once

#include <string>
#include <vector>

#include "base/child.h"

namespace base {

struct ExecArgs {
  explicit ExecArgs(const ChildCommand& cmd) : store{cmd.program}, env(cmd.env) {
    store.insert(store.end(), cmd.args.begin(), cmd.args.end());
    for (auto& s : store) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
  }
  // argv and envp point into store and env.
  ExecArgs(const ExecArgs&) = delete;
  ExecArgs& operator=(const ExecArgs&) = delete;

  std::vector<std::string> store, env;
  std::vector<char*> argv, envp;
};

}  // namespace base
