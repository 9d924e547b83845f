#pragma once
// FormatDuration writes a duration the way this program prints time spans in
// messages: whole units with the largest first and zero units inside kept
// ("5m0s", "1h0m0s", "1.5s"), and below one second in ms, µs or ns ("250ms").

#include <chrono>
#include <string>

namespace nimbrel {

std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace nimbrel
