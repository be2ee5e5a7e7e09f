// The text forms several commands print live in ui/format.h, shared with the
// deploy layer; the shell's code names them as its own.
#pragma once

#include "ui/format.h"

namespace zv::cli {

using ui::endpointText;
using ui::humanBytes;
using ui::packedTime;
using ui::plural;

}  // namespace zv::cli
