#include "base/terminal.h"

namespace base {

const Error ErrEndOfInput = newError("EOF");

bool IsTerminalReader(const Reader& r) { return r.fd() >= 0 && IsTerminal(r.fd()); }

bool TakesEscapes(const Writer& w) { return w.isTerminal() && (w.fd() < 0 || ConsoleTakesEscapes(w.fd())); }

}  // namespace base
