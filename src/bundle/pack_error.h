// File-system failures met while packing, worded as "<op> <path>: <reason>".
#pragma once

#include "base/fs.h"

namespace zv::bundle {

using base::errnoText;
using base::PathError;
using base::pathError;

}  // namespace zv::bundle
