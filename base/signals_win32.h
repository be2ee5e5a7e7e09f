// The console's control handler as the system calls it, for tests: Wine cannot
// raise console events (GenerateConsoleCtrlEvent needs a console), so the tests
// call the handler the way the system's own thread would.
#pragma once

#include <windows.h>

namespace base {

// TRUE for the events taken (Ctrl-C, Ctrl-Break; close, logoff and shutdown,
// for which it never returns), FALSE for the rest.
BOOL WINAPI ConsoleControlHandler(DWORD type);

}  // namespace base
