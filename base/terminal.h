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

// True when fd is a terminal that acts on escape sequences (colour, cursor
// moves, hyperlinks): every terminal on POSIX systems; on Windows a console
// whose virtual-terminal processing is on (the process entry asks for it, and
// an older console refuses).
bool ConsoleTakesEscapes(int fd);

// True when text written to w may carry escape sequences: w is a terminal
// and, when it is an operating-system descriptor, that takes them. An
// in-memory writer answers what it claims.
bool TakesEscapes(const Writer& w);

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
