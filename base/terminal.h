// The terminal layer: is a descriptor a console, and reading one line from a
// console without echoing it (for secrets typed by the user).
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"

namespace base {

// True when fd is a terminal.
bool IsTerminal(int fd);

// True when the reader is an operating-system descriptor that is a terminal.
bool IsTerminalReader(const Reader& r);

// Reads one line from the terminal fd with echo switched off, restoring the
// terminal's settings on every way out. The line feed (and a carriage return
// before it) is removed. Returns the context's error as soon as it ends, and
// ErrEndOfInput when the input ends before any byte was typed. prompt, when
// given, is written once echo is off, so that nothing typed after it appears;
// its failure ends the read.
[[nodiscard]] Result<std::string> ReadLineNoEcho(const Context& ctx, int fd,
                                                 const std::function<Status()>& prompt = {});

// "EOF": the input ended.
extern const Error ErrEndOfInput;

}  // namespace base
