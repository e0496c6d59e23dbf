#pragma once
// Console and log output. Every line is written whole with one write call
// under one lock and flushed at once, so lines of different tasks never
// interleave and an operator can follow a redirected file live.
#include <cstdint>
#include <string_view>

namespace varnodel {

// Logger entry on standard error: "YYYY/MM/DD HH:MM:SS " (local time), the
// text, and a newline unless the text already ends with one.
void logLine(std::string_view text);

// Logger entry followed at once by exit status 1. Nothing else runs.
[[noreturn]] void logFatal(std::string_view text);

// Plain console line on standard output, newline added.
void consoleLine(std::string_view text);

// Milliseconds since the Unix epoch, truncated.
int64_t timeNow_13_int64();

}  // namespace varnodel
