// The colour rule: animation and colour need a terminal, and colour is off as
// well when NO_COLOR is set to a non-empty value.
#pragma once

#include "base/io.h"

namespace zv::ui {

// True only when the writer is an operating-system file whose handle is a
// terminal that takes escape sequences (base::TakesEscapes); in-memory writers
// count as terminals only when they claim to be.
bool isTerminal(const base::Writer& w);

// True when NO_COLOR is set to a non-empty value.
bool noColor();

// Colour sequences and the clear-line sequence.
inline constexpr const char* kGreen = "\033[32m";
inline constexpr const char* kRed = "\033[31m";
inline constexpr const char* kReset = "\033[0m";
inline constexpr const char* kDim = "\033[2m";
inline constexpr const char* kBold = "\033[1m";
inline constexpr const char* kClearLine = "\r\033[K";

}  // namespace zv::ui
