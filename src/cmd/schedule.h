// `worker schedule`: fires due workbook schedules at a fixed interval by
// running the headless workbook script's sweep.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace cmd {

int cmdSchedule(const std::vector<std::string>& args);

base::Result<std::string> resolveHeadless(const std::string& flagVal);

struct SweepResult {
  std::string out;                   // the script's stdout, also when it failed
  std::optional<base::Error> error;  // why the sweep failed
};
SweepResult RunScheduleSweep(const base::Context& ctx, const std::string& node,
                             const std::string& script);

// The log line of one sweep.
std::string SweepLogLine(const SweepResult& r);

// Waits `seconds` (none when 0 or less); true when the context was
// cancelled first.
bool WaitCancelled(const base::Context& ctx, int64_t seconds);

}  // namespace cmd
