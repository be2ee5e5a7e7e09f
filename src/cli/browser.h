// Opening a page for the user when the command allows it, on top of the
// browser opener of Hooks.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "base/io.h"

namespace zv::cli {

// When enabled and url is non-empty, opens it with opener; a failure is printed
// to w as "(couldn't open a browser: %v)" and otherwise ignored.
void openIfEnabled(const std::function<base::Error(const std::string& url)>& opener, base::Writer& w,
                   bool enabled, const std::string& url);

}  // namespace zv::cli
