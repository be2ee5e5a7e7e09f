// `zv logs <service>`: follows one service's output on the platform. Log lines
// go to standard output and nothing else does, so `zv logs web > out` collects
// only the log; the header and the closing line go to standard error.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/io.h"
#include "cli/command.h"
#include "zvclient/client/client.h"

namespace zv::cli {

struct Settings;

// The line printed before the stream: "Following APP/SERVICE on ENDPOINT" and
// the note that says where the application name came from.
std::string logsHeader(const std::string& app, const std::string& service, const std::string& endpoint,
                       const std::string& source);

// A failed log stream as the user's error: a refusal or a failure to reach the
// platform through explainLogFailure (and the entry's explanation), a stream
// that broke off after its answer (cut, reset, a bad chunk) as "the log stream
// from ENDPOINT broke off: CAUSE", so that it never passes for a clean end.
base::Error logStreamFailure(const base::Error& err, const std::string& endpoint);

// A refusal of the log stream rewritten as advice: an unexplained 404 says the
// platform at endpoint needs to be newer, a 409 names the organizations to
// pick from, a 503 says when to try again. Anything else is unchanged.
base::Error explainLogFailure(const base::Error& err, const std::string& endpoint);

// The `logs` command.
std::unique_ptr<Command> newLogsCmd(Settings& settings, const base::Streams& streams);

}  // namespace zv::cli
