#include "base/file_info.h"

namespace base {

uint32_t PermissionsFromAttributes(bool directory, bool readOnly) {
  uint32_t mode = readOnly ? 0444 : 0666;
  if (directory) mode |= 0111;
  return mode;
}

}  // namespace base
