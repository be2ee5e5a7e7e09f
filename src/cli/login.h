// `zv login`: stores an API token for the configured endpoint, pasted after the
// program pointed at the platform's token page or obtained through the
// device-authorization flow (RFC 8628). The paste prompt and the saving step
// are shared with `zv deploy`, which asks for a token when none is configured.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/io.h"
#include "base/result.h"
#include "cli/command.h"

namespace zv::cli {

struct Settings;

// The paste flow: prints the token page link, offers to open it (a console
// input and no noBrowser only), reads one line without echo on a console and
// through the shared answer reader otherwise. "no token entered" for a blank line;
// base::ErrEndOfInput when the input had already ended.
[[nodiscard]] base::Result<std::string> promptForToken(const Command& cmd, const Settings& settings,
                                                       const std::string& endpoint, bool noBrowser);

// Stores token under endpoint in the credential store and prints
// "Token saved for <endpoint> (<file>)". A store that does not load is left as it is.
[[nodiscard]] base::Status saveToken(const Command& cmd, const std::string& endpoint,
                                     const std::string& token);

// The device flow: starts it, shows the code and the approval page, then polls
// (pausing with the settings' sleep hook) until approved, refused, expired or
// the wait limit is reached; the token on approval.
[[nodiscard]] base::Result<std::string> deviceLogin(const Command& cmd, const Settings& settings,
                                                    const std::string& endpoint, bool noBrowser);

// <endpoint without trailing "/">/settings/api-tokens, with ?label=<form-escaped
// suggestedTokenLabel()> when there is a label.
std::string tokenPageURL(const std::string& endpoint);
// The same for a given label ("" gives no query).
std::string tokenPageURLFor(const std::string& endpoint, const std::string& label);

// labelForHost of this machine's host name; "" when it cannot be read.
std::string suggestedTokenLabel();

// "<first label of host, white space collapsed, at most 115 characters> (zv)",
// or "" when that does not name a machine.
std::string labelForHost(std::string_view host);

// False for "", "localhost" in any case, and container ids.
bool namesAMachine(std::string_view name);

// Exactly 12 or 64 lower-case hexadecimal characters.
bool isContainerID(std::string_view name);

// prompt on cmd's output, then one line of cmd's input: from the terminal with
// echo off when console is true (the prompt written once echo is off, so that
// nothing typed after it shows), else through the shared answer reader (so lines
// after it stay for later questions). Text read is returned even when the input
// then ended; an error only when nothing was read. Both waits end with cmd's context.
[[nodiscard]] base::Result<std::string> readSecret(const Command& cmd, bool console, std::string_view prompt);

// application/x-www-form-urlencoded form of s: a blank becomes "+", every byte
// outside A-Z a-z 0-9 - _ . ~ becomes %XX.
std::string formEscape(std::string_view s);

// Null when url may be handed to the browser opener: it parses as an http or
// https URL and holds no control character or blank (a page address from the
// platform or a project file must not smuggle more into what is started).
base::Error checkBrowserURL(const std::string& url);

// The device flow's wait limit: expiresIn seconds, at most 15 minutes; 15
// minutes when expiresIn is not above 0.
std::chrono::seconds deviceWaitLimit(int64_t expiresIn);
// The pause between polls: interval seconds, 5 when it is not above 0.
std::chrono::seconds devicePollPause(int64_t interval);

// The `login` command.
std::unique_ptr<Command> newLoginCmd(Settings& settings, const base::Streams& streams);

}  // namespace zv::cli
