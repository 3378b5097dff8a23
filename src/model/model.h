// model/ — the records run set-up, the scheduler and the node runners share.
//
// What run setup, the scheduler and the node runners share.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "dag/dag.h"
#include "fsx/changed.h"
#include "model/budget.h"
#include "model/usage.h"

namespace model {

// How long one agent turn may take unless the run says otherwise.
inline constexpr std::chrono::milliseconds kDefaultTurnTimeout = std::chrono::minutes(60);
// How long a node waits in all for usage limits unless the run says.
inline constexpr std::chrono::milliseconds kDefaultLimitWait = std::chrono::minutes(60);

// Whether agent turns and gate commands run in the write sandbox: where
// the platform has one (kAuto), always, failing the run where it has none
// (kRequire), or never (kOff). Run setup settles kAuto into one of the
// other two before any turn.
enum class SandboxMode : uint8_t { kAuto, kRequire, kOff };

// The mode a --sandbox value (or bridge option) names: "auto", "require"
// or "off"; nullopt for any other text.
constexpr std::optional<SandboxMode> ParseSandboxMode(std::string_view text) {
  if (text == "auto") return SandboxMode::kAuto;
  if (text == "require") return SandboxMode::kRequire;
  if (text == "off") return SandboxMode::kOff;
  return std::nullopt;
}

// Whether a settled mode sandboxes; nullopt while it is kAuto.
constexpr std::string_view SandboxModeText(SandboxMode m) {
  switch (m) {
    case SandboxMode::kAuto: return "auto";
    case SandboxMode::kRequire: return "require";
    case SandboxMode::kOff: return "off";
  }
  return "auto";
}

constexpr std::optional<bool> Sandboxed(SandboxMode m) {
  if (m == SandboxMode::kAuto) return std::nullopt;
  return m == SandboxMode::kRequire;
}

struct Options {
  std::string Repo;          // the folder the caller named
  std::string Base;          // ref that branch roots fork from; empty: origin's default branch
  std::string BranchPrefix;  // put directly before a node id to name its branch
  bool PR = false;           // open a pull request per node (a node's PR overrides)
  bool Trust = false;        // run implementing agents fully open
  bool KeepWorktrees = false;
  int64_t MaxParallel = 0;   // most nodes at once; 0 or less: no limit
  bool InheritMcp = false;   // give agents the user's MCP servers
  bool InPlace = false;      // work in a plain folder (set by run setup)
  bool Resume = false;       // reuse the nodes an earlier run finished (see the journal)
  bool wait_for_lock = false;  // wait for another run on the repository to end
  // The longest one agent turn (implementing, reviewer, planner) may take;
  // zero: no limit.
  std::chrono::milliseconds turn_timeout = kDefaultTurnTimeout;
  // Most idle worktrees kept for reuse (gitx/pool.h); 0: none. Below 0:
  // as many as nodes run at once, which run setup works out.
  int64_t worktree_pool = 0;
  // Runs each node through this command line instead of in this process:
  // a template whose word "{}" stands for `worker node` (runner/launcher.h).
  // Empty: nodes run here.
  std::string node_exec = {};
  // Who the nodes' commits name (user.name, user.email); empty: whoever git
  // finds where a node runs. A run whose nodes run elsewhere fills it from
  // its own repository, so a launched node commits as a local one would.
  std::string commit_name = {};
  std::string commit_email = {};
  SandboxMode sandbox = SandboxMode::kAuto;
  // More paths sandboxed turns may write (--sandbox-allow).
  std::vector<std::string> sandbox_allow = {};
  // What each new worktree gets before its first turn: the DAG's "worktree"
  // object with the --worktree-* flags added (run setup merges them).
  dag::WorktreePrep prep = {};
  // The first port of slot 0's block (ZUV_PORT_BASE); each slot owns
  // kPortsPerSlot ports from there.
  int64_t port_base = 20000;
  // The most one node waits in all for usage limits to lift (node/limits.h).
  std::chrono::milliseconds limit_wait = kDefaultLimitWait;
  // What the run's agent turns may spend; once reached, nothing new starts.
  BudgetLimits budget = {};
};

inline constexpr int64_t kPortsPerSlot = 100;

// The branch a node's work goes to: the run's branch prefix, then the node
// id, with nothing between them.
inline std::string NodeBranch(std::string_view branch_prefix, std::string_view node_id) {
  std::string branch(branch_prefix);
  branch += node_id;
  return branch;
}

// A node's outcome. Events and summaries carry its wire text (StatusText);
// only "done" and "empty" release the nodes below.
enum class Status : uint8_t { kDone, kEmpty, kVerifyFailed, kFailed, kSkipped };

// Each status with its wire text, in the order summaries and legends list
// them: the one place the words are spelled.
struct StatusWord {
  Status value;
  std::string_view Text;
};
inline constexpr std::array<StatusWord, 5> kStatusWords = {{
    {Status::kDone, "done"},
    {Status::kEmpty, "empty"},
    {Status::kVerifyFailed, "verify-failed"},
    {Status::kFailed, "failed"},
    {Status::kSkipped, "skipped"},
}};

constexpr std::string_view StatusText(Status s) {
  for (const StatusWord& w : kStatusWords)
    if (w.value == s) return w.Text;
  return "failed";
}

// The status whose wire text is `text`; nullopt for any other text.
constexpr std::optional<Status> ParseStatus(std::string_view text) {
  for (const StatusWord& w : kStatusWords)
    if (w.Text == text) return w.value;
  return std::nullopt;
}

// Whether a status read as text is `s`; false for text that is no status.
constexpr bool IsStatus(std::string_view text, Status s) { return text == StatusText(s); }

constexpr bool Passed(Status s) { return s == Status::kDone || s == Status::kEmpty; }

// Test failures show the wire text.
inline void PrintTo(Status s, std::ostream* os) { *os << StatusText(s); }

struct Result {
  dag::Node Node;
  std::string Branch;
  ::model::Status Status = ::model::Status::kFailed;  // a result nobody filled does not pass
  std::optional<std::string> PR;
  std::string Error;
  std::optional<fsx::Changed> Changed;
  std::string commit;   // the commit a "done" node pushed; empty in place
  bool reused = false;  // taken from the journal of an earlier run
  // A node skipped because a node above it did not pass: that node, the
  // first on the way up that did not pass for a reason of its own (the
  // nearest parent may only have been skipped itself). Empty otherwise.
  std::string root = {};
  // What the node's agent turns (implementing and reviewer) used; absent
  // when none reported a figure.
  std::optional<model::Usage> usage;
};

}  // namespace model
