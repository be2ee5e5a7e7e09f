// Terminal hyperlinks (OSC 8) that fall back to the bare URL off a terminal.
#pragma once

#include <string>
#include <string_view>

#include "base/io.h"

namespace zv::ui {

// The label as a clickable, styled hyperlink to url on a colour terminal; the
// URL itself on any other writer or with NO_COLOR; the label when url is empty.
// The URL's control bytes, bidirectional controls and invalid UTF-8 are
// percent-encoded wherever it is written.
std::string LinkTo(const base::Writer& w, std::string_view label, std::string_view url);

// LinkTo with the URL as its own label.
std::string Link(const base::Writer& w, std::string_view url);

}  // namespace zv::ui
