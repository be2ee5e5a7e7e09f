// A descriptor that poll() sees readable while it is rung: how a cancel, a stop
// request or a waiting writer wakes a thread blocked on other descriptors.
#pragma once

#include "base/fs.h"
#include "base/result.h"

namespace base {

class Doorbell {
 public:
  // Non-blocking and close-on-exec. Fails "<call>: <reason>".
  [[nodiscard]] static Result<Doorbell> Make();
  Doorbell() = default;

  // What to poll for readability; -1 before Make.
  int fd() const { return read_.get(); }
  // Makes fd() readable. Only a write: safe from any thread.
  void ring() const;
  // Makes fd() unreadable again, however often it was rung.
  void clear() const;

 private:
  Fd read_;
  Fd write_;  // -1 where one descriptor serves both ends
};

}  // namespace base
