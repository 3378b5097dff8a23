/*
 * Formats time points and durations as text with integer arithmetic, so each value is cut at its
 * last shown digit.
 */
#include "base/time_text.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

namespace base {

std::string UtcStampOf(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Flooring, not truncating: before 1970 the millis count up from the
  // earlier second, as they do after it.
  const auto ms = floor<milliseconds>(t);
  // One millisecond before 1970 floors to day -1, 1969-12-31, and leaves 86399999 ms of day:
  // 23:59:59.999.
  const auto day = floor<days>(ms);
  const year_month_day date(day);
  const hh_mm_ss of_day(ms - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     of_day.hours().count(), of_day.minutes().count(), of_day.seconds().count(),
                     of_day.subseconds().count());
}

std::string ShortDuration(std::chrono::milliseconds d, UnitGap gap) {
  const int64_t ms = std::max<int64_t>(d.count(), 0);
  const char* sep = gap == UnitGap::kSpace ? " " : "";
  if (ms < 1000) return fmt::format("{}{}ms", ms, sep);
  const int64_t s = ms / 1000;
  // 12345 ms gives s = 12 and 345 / 100 = 3, so "12.3s"; 59999 ms stays "59.9s" and cannot round
  // up to "60.0s".
  if (s < 60) return fmt::format("{}.{}{}s", s, ms % 1000 / 100, sep);
  if (s < 3600) return fmt::format("{}m{:02}s", s / 60, s % 60);
  return fmt::format("{}h{:02}m", s / 3600, s % 3600 / 60);
}

}  // namespace base
