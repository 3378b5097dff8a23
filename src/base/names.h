// The names of the worker's own entries inside a repository or work folder,
// relative to it.
#pragma once

namespace base {

// The worker's folder: the reviewer's verdict, and the run state of an
// in-place run.
inline constexpr char kWorkerDir[] = ".zuv";
inline constexpr char kVerdictFile[] = ".zuv/verdict.json";
// The agent permissions file and its folder.
inline constexpr char kSettingsDir[] = ".claude";
inline constexpr char kSettingsFile[] = ".claude/settings.local.json";

}  // namespace base
