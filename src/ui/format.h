// Text forms several commands print: byte sizes, counted words, the packing
// time and the configured endpoint.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace zv::ui {

// "%d B" below 1 KiB, else one decimal and a binary unit ("1.5 KiB").
std::string humanBytes(int64_t n);

// "1 word", otherwise "%d words".
std::string plural(int64_t n, std::string_view word);

// The packing time as the plan shows it: rounded to 100 ms, as a duration.
std::string packedTime(std::chrono::nanoseconds d);

// The endpoint as configured, for printing: its password redacted and its
// control characters escaped (it may come from a cloned repository's .zv.yml).
std::string endpointText(const std::string& endpoint);

}  // namespace zv::ui
