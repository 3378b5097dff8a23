#include "cmd/config.h"

#include "base/path.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/context.h"
#include "cmd/streams.h"
#include "gitx/git.h"

namespace cmd {

namespace {

constexpr char kRunnerMissing[] =
    "could not locate agent-runner/index.mjs — set ZUV_AGENT_RUNNER or pass --agent-runner";

std::string RealPathOr(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

bool IsFile(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool Within(const std::string& path, const std::string& root) {
  if (path.empty() || root.empty()) return false;
  if (root == "/") return true;
  return path == root || (path.starts_with(root) && path[root.size()] == '/');
}

}  // namespace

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

std::chrono::milliseconds LimitWait(double minutes) { return TurnTimeout(minutes); }

model::BudgetLimits Budget(double usd, double tokens) {
  model::BudgetLimits b;
  if (usd > 0) b.usd = usd;
  // Past what any run spends the figure makes no difference; the count
  // stays in range.
  if (tokens > 0) b.tokens = static_cast<int64_t>(std::min(tokens, 1e18));
  return b;
}

std::string NodeBin() {
  // A bare name is looked up on PATH; a path with a folder in it is the
  // caller's, relative to where the worker was started, not to each
  // worktree a child runs in.
  std::string bin = EnvOr("ZUV_NODE", kDefaultNode);
  return bin.find('/') == std::string::npos ? bin : base::AbsOr(bin);
}

std::string mustCwd() {
  auto wd = base::Getwd();
  return wd ? *wd : ".";
}

std::string DirOf(const std::string& p) {
  // CleanPath makes the empty parent of a bare name ".".
  return base::CleanPath(std::filesystem::path(p).parent_path().string());
}

std::optional<std::string> SearchUp(
    const std::string& start, std::string_view sub, std::string_view file,
    const std::function<bool(const std::string& dir, const std::string& cand)>& accept) {
  std::string dir = start;
  for (;;) {
    std::string cand = base::CleanPath(dir + "/" + std::string(sub) + "/" + std::string(file));
    if (IsFile(cand) && (!accept || accept(dir, cand))) return cand;
    std::string parent = DirOf(dir);
    if (parent == dir) return std::nullopt;
    dir = parent;
  }
}

base::Result<std::string> ResolveScript(const std::string& flagVal, const ScriptLookup& how) {
  if (!flagVal.empty()) return base::AbsPath(flagVal);
  // Relative to the caller's folder, not to the worktrees its children run in.
  if (std::string v = EnvOr(how.env_key, ""); !v.empty()) return base::AbsOr(v);
  if (auto wd = base::Getwd()) {
    if (auto found = SearchUp(*wd, how.sub, how.file)) return *found;
  }
  return base::Fail(how.missing);
}

std::string ProgramPath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string WorkedOnRoot(const std::string& folder) {
  if (auto top = gitx::RepoRoot(base::Context::Background(), folder)) return *top;
  return base::AbsOr(folder);
}

base::Result<std::string> LocateAgentRunner(const RunnerSearch& where) {
  const std::string root = where.worked_on.empty() ? "" : RealPathOr(where.worked_on);
  std::optional<std::string> passed_over;
  // The folder the search stands in and the file it found are both looked
  // at: a link out of the repository, or into it from outside, counts as
  // inside.
  auto outside = [&](const std::string& dir, const std::string& cand) {
    if (Within(RealPathOr(dir), root) || Within(RealPathOr(cand), root)) {
      if (!passed_over) passed_over = cand;
      return false;
    }
    return true;
  };
  if (!where.cwd.empty()) {
    if (auto found = SearchUp(where.cwd, "agent-runner", "index.mjs", outside)) return *found;
  }
  if (!where.self.empty()) {
    const std::string bin = DirOf(base::CleanPath(where.self));
    const std::string share = base::JoinPath(DirOf(bin), "share/worker");
    const std::string installed = share + "/agent-runner/index.mjs";
    if (IsFile(installed) && outside(share, installed)) return installed;
    if (auto found = SearchUp(bin, "agent-runner", "index.mjs", outside)) return *found;
  }
  if (passed_over)
    return base::Fail(base::Error::Format(
        "{} ({} was passed over: it is inside the repository being worked on)", kRunnerMissing,
        *passed_over));
  return base::Fail(kRunnerMissing);
}

base::Result<std::string> resolveAgentRunner(const std::string& flagVal,
                                             const std::optional<std::string>& folder) {
  if (!flagVal.empty()) return base::AbsPath(flagVal);
  // Relative to the caller's folder, not to the worktrees its children run in.
  if (std::string v = EnvOr("ZUV_AGENT_RUNNER", ""); !v.empty()) return base::AbsOr(v);
  auto wd = base::Getwd();
  RunnerSearch where{.cwd = wd ? *wd : "", .self = ProgramPath(), .worked_on = ""};
  if (folder) {
    where.worked_on = WorkedOnRoot(*folder);
  } else if (!where.cwd.empty()) {
    if (auto top = gitx::RepoRoot(base::Context::Background(), where.cwd)) where.worked_on = *top;
  }
  return LocateAgentRunner(where);
}

base::Result<runner::Config> runnerConfig(const std::string& agent_runner_flag,
                                          const std::optional<std::string>& folder) {
  std::string script = TRY(resolveAgentRunner(agent_runner_flag, folder));
  return runner::Config{
      .NodeBin = NodeBin(),
      .AgentRunnerScript = std::move(script),
      .ModelWorker = EnvOr("MODEL_WORKER", kDefaultModel),
      // The reviewer follows the planner unless named apart: a reviewer from
      // another vendor than the implementer is a stronger gate.
      .ModelReviewer = EnvOr("MODEL_REVIEWER", EnvOr("MODEL_PLANNER", kDefaultModel)),
      .node_command = {},
      .secrets = &Secrets(),
  };
}

}  // namespace cmd
