// What both systems' waits share: the doorbell a context's end rings.
#include "base/wait.h"

namespace base {

Result<std::unique_ptr<FdWaiter>> FdWaiter::Make(const Context& ctx) {
  std::unique_ptr<FdWaiter> w(new FdWaiter(ctx));
  ZV_ASSIGN_OR_RETURN(w->wake_, Doorbell::Make());
  const Doorbell* wake = &w->wake_;
  w->reg_ = ctx.onDone([wake] { wake->ring(); });
  return w;
}

}  // namespace base
