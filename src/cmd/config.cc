#include "cmd/config.h"

#include "base/path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cmd/streams.h"

namespace cmd {

std::string EnvOr(const char* key, std::string_view def) {
  const char* v = std::getenv(key);
  if (v == nullptr || *v == '\0') return std::string(def);
  return v;
}

std::chrono::milliseconds TurnTimeout(double minutes) {
  if (!(minutes > 0)) return std::chrono::milliseconds(0);
  // Past about a century it makes no difference, and the count stays in range.
  constexpr double kMaxMinutes = 60.0 * 24 * 366 * 100;
  double ms = std::min(minutes, kMaxMinutes) * 60000;
  return std::chrono::milliseconds(std::max<int64_t>(1, static_cast<int64_t>(ms)));
}

std::string NodeBin() { return EnvOr("ZUV_NODE", kDefaultNode); }

std::string mustCwd() {
  auto wd = base::Getwd();
  return wd ? *wd : ".";
}

std::string DirOf(const std::string& p) {
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  return base::CleanPath(p.substr(0, slash + 1));
}

std::string absOr(std::string_view p) { return base::AbsOr(p); }

std::optional<std::string> SearchUp(const std::string& start, std::string_view sub,
                                    std::string_view file) {
  std::string dir = start;
  for (;;) {
    std::string cand = base::CleanPath(dir + "/" + std::string(sub) + "/" + std::string(file));
    struct stat st;
    if (stat(cand.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return cand;
    std::string parent = DirOf(dir);
    if (parent == dir) return std::nullopt;
    dir = parent;
  }
}

base::Result<std::string> ResolveScript(const std::string& flagVal, const ScriptLookup& how) {
  if (!flagVal.empty()) return base::AbsPath(flagVal);
  if (std::string v = EnvOr(how.envKey, ""); !v.empty()) return v;
  if (auto wd = base::Getwd()) {
    if (auto found = SearchUp(*wd, how.sub, how.file)) return *found;
  }
  return base::Fail(how.missing);
}

base::Result<std::string> resolveAgentRunner(const std::string& flagVal) {
  static constexpr ScriptLookup kAgentRunner{
      "ZUV_AGENT_RUNNER", "agent-runner", "index.mjs",
      "could not locate agent-runner/index.mjs — set ZUV_AGENT_RUNNER or pass --agent-runner"};
  return ResolveScript(flagVal, kAgentRunner);
}

base::Result<runner::Config> runnerConfig(const std::string& agent_runner_flag) {
  std::string script = TRY(resolveAgentRunner(agent_runner_flag));
  return runner::Config{
      .NodeBin = NodeBin(),
      .AgentRunnerScript = std::move(script),
      .ModelWorker = EnvOr("MODEL_WORKER", kDefaultModel),
      // The reviewer follows the planner unless named apart: a reviewer from
      // another vendor than the implementer is a stronger gate.
      .ModelReviewer = EnvOr("MODEL_REVIEWER", EnvOr("MODEL_PLANNER", kDefaultModel)),
      .NodeCommand = {},
      .Secrets = &Secrets(),
  };
}

}  // namespace cmd
