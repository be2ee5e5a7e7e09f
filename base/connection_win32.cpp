// Windows gives no way from a connection's ports to its socket in this
// process (the TCP table's SetTcpEntry needs an administrator), so the dev
// platform's dropped-connection fault is not available there: a no-op.
#include "base/connection.h"

namespace base {

void ShutdownConnection(int, int) {}

}  // namespace base
