#include "base/time_text.h"

#include <fmt/format.h>

namespace base {

std::string UtcStampOf(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Flooring, not truncating: before 1970 the millis count up from the
  // earlier second, as they do after it.
  const auto ms = floor<milliseconds>(t);
  const auto day = floor<days>(ms);
  const year_month_day date(day);
  const hh_mm_ss of_day(ms - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     of_day.hours().count(), of_day.minutes().count(), of_day.seconds().count(),
                     of_day.subseconds().count());
}

}  // namespace base
