#pragma once

#include <chrono>
#include <string>

namespace base {

// The event stamp "YYYY-MM-DDTHH:MM:SS.mmmZ" of `t` in UTC, cut (not
// rounded) to the millisecond.
std::string UtcStampOf(std::chrono::system_clock::time_point t);

}  // namespace base
