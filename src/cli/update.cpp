// `zv update` and the root's -U: the command side of self-update.
#include "base/env.h"
#include "cli/root.h"
#include "selfupdate/update.h"

namespace zv::cli {

std::string updateEndpoint(const Command& cmd, const Settings& s) {
  if (s.staging) return stagingEndpoint();
  if (cmd.Changed("endpoint")) return s.endpoint;
  if (std::string env = base::Getenv("ZV_ENDPOINT"); !env.empty()) return env;
  return defaultEndpoint();
}

base::Status selfUpdate(Command& cmd, const Settings& s, const std::string& version) {
  selfupdate::Updater u;
  u.Endpoint = updateEndpoint(cmd, s);
  u.Version = version;
  u.Channel = s.channel;
  u.Out = cmd.IO().out;
  return selfupdate::Run(std::move(u), cmd.Context());
}

std::unique_ptr<Command> newUpdateCmd(const BuildStamp& stamp, Settings& s, const base::Streams&) {
  auto cmd = std::make_unique<Command>(selfupdate::kUpdateUse, selfupdate::kUpdateShort, selfupdate::kUpdateLong);
  cmd->Args = NoArgs();
  addChannelFlag(*cmd, s);
  cmd->Run = [&s, version = stamp.Version](Command& self, const std::vector<std::string>&) -> base::Status {
    return s.hooks.runSelfUpdate(self, s, version);
  };
  return cmd;
}

}  // namespace zv::cli
