// What both systems' children share.
#include "base/child.h"

namespace base {

const Error ErrOutputLimit = newError("output over the limit");

}  // namespace base
