// `zv limits`: each organization's trust tier, every resource ceiling beside
// the live usage against it, the tier's capabilities and where to ask for more.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/io.h"
#include "base/result.h"
#include "cli/command.h"
#include "zvclient/client/records.h"

namespace zv::cli {

struct Settings;

// The tier as shown: the label, the tier, or "label (tier)" when they differ.
std::string tierName(const zvclient::client::Limits& l);

// "usage of ceiling", or "usage, no ceiling" when there is none.
std::string ceilingLine(const std::string& usage, const std::optional<std::string>& ceiling);
// The ceiling text of a count or a byte size; none when absent.
std::optional<std::string> intCeiling(const std::optional<int64_t>& n);
std::optional<std::string> bytesCeiling(const std::optional<int64_t>& n);

// CPU nanoseconds per second as cores: "1.00 core", else "%.2f cores".
std::string cores(int64_t nanos);
std::optional<std::string> coresCeiling(const std::optional<int64_t>& nanos);

std::string yesNo(bool b);

// The block of one organization's limits.
[[nodiscard]] base::Status printLimits(base::Writer& out, const zvclient::client::Limits& l);

// The `limits` command.
std::unique_ptr<Command> newLimitsCmd(Settings& settings, const base::Streams& streams);

}  // namespace zv::cli
