#pragma once

#include <chrono>
#include <string>

namespace base {

// The event stamp "YYYY-MM-DDTHH:MM:SS.mmmZ" of `t` in UTC, cut (not
// rounded) to the millisecond.
std::string UtcStampOf(std::chrono::system_clock::time_point t);

// How a duration's number stands to its unit below a minute: the terminal
// keeps them tight ("850ms"), the report sets them apart ("850 ms").
enum class UnitGap { kNone, kSpace };

// A duration for people, cut (not rounded) to its last digit: "850ms",
// "12.3s", "4m05s", "1h02m". Less than nothing reads as nothing.
std::string ShortDuration(std::chrono::milliseconds d, UnitGap gap = UnitGap::kNone);

}  // namespace base
