// The system's side of the replaceable operations commands share (the
// interactive test, the sleep and the browser opener; see Hooks), and
// openIfEnabled on top of the opener.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "cli/command.h"

namespace zv::cli {

// False when CI is set to a non-empty value; otherwise true only when cmd's
// standard input is an operating-system file that is a terminal.
bool terminalInteractive(const Command& cmd);

// Waits for d; the context's error as soon as it ends first.
base::Error sleepFor(const base::Context& ctx, std::chrono::nanoseconds d);

// Opens url in the user's browser without waiting (xdg-open, started without a
// shell); the error is that of starting it. Only http and https URLs are opened.
base::Error openInBrowser(const std::string& url);

// When enabled and url is non-empty, opens it with opener; a failure is printed
// to w as "(couldn't open a browser: %v)" and otherwise ignored.
void openIfEnabled(const std::function<base::Error(const std::string& url)>& opener, base::Writer& w,
                   bool enabled, const std::string& url);

}  // namespace zv::cli
