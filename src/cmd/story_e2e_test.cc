// What a person at a terminal is told by `worker run`, through the built
// binary: a line as each node ends and a closing summary, the checks that
// end a run before any agent is paid for, the mistakes refused outright, and
// the exit code scripts may ask for.
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "cmd/e2e_runs.h"
#include "cmd/e2e_support.h"
#include "testutil/testutil.h"

namespace cmd {
namespace {

using e2e::RunWorker;
using e2e::StampsOut;

const std::string kScripted = std::string(WORKER_SOURCE_DIR) + "/examples/scripted-runner/index.mjs";

// One node of each outcome, run one at a time: v first, the only one with
// a node below it, then the others in document order.
constexpr char kEveryOutcome[] = R"({"nodes":[
  {"id":"a","prompt":"@write a.txt\nmade by a\n@end"},
  {"id":"e","prompt":"nothing to do"},
  {"id":"v","prompt":"@write v.txt\nv\n@end","retries":1,
   "verify":{"command":"echo; echo '> checking v' >&2; echo ' error: v is wrong' >&2; echo more >&2; exit 2"}},
  {"id":"s","prompt":"@write s.txt\ns\n@end","dependsOn":["v"]},
  {"id":"f","prompt":"@write ../outside.txt\nno\n@end"}]})";

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A log line with its time of day masked, or "" when it is no log line.
std::string Masked(const std::string& line) {
  const bool stamped = line.size() >= 10 && e2e::IsClock(std::string_view(line).substr(0, 8)) &&
                       line.compare(8, 2, " [") == 0;
  return stamped ? "HH:MM:SS" + line.substr(8) : "";
}

// The cells of a summary row: split at runs of two or more spaces.
std::vector<std::string> Cells(const std::string& row) {
  std::vector<std::string> out;
  std::string s(base::TrimSpace(row));
  for (size_t at = 0; at < s.size();) {
    size_t gap = s.find("  ", at);
    out.push_back(s.substr(at, gap - at));
    if (gap == std::string::npos) break;
    at = s.find_first_not_of(' ', gap);
  }
  return out;
}

// The failed node's reason as its log line gives it: the first line of the
// error in its events (the agent-runner's own words).
std::string ErrorOfF(const std::string& out) {
  return base::OneLine(e2e::ErrorOf(e2e::ResultsOf(out), "f"), 200);
}

void AbsoluteOrigin(const testutil::GitFixture& git) {
  testutil::Sh(git.repo, "git remote set-url origin " + testutil::ShellQuote(git.origin));
}

class StoryE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    AbsoluteOrigin(git);
    testutil::WriteFile(git.repo + "/dag.json", kEveryOutcome);
  }
  e2e::WorkerCall run(std::vector<std::string> flags) const {
    std::vector<std::string> args = {"run", "--dag", "dag.json", "--max-parallel", "1"};
    args.insert(args.end(), flags.begin(), flags.end());
    return {.args = args, .cwd = git.repo, .env = {{"ZUV_AGENT_RUNNER", kScripted}}};
  }
  // Branches on origin besides main.
  std::string Pushed() const {
    return testutil::Sh(git.origin, "git for-each-ref --format='%(refname)' | grep -v refs/heads/main || true");
  }
  testutil::GitFixture git;
};

TEST_F(StoryE2E, EachNodeEndIsLoggedThenSummarised) {
  auto r = RunWorker(run({"--no-pr"}));
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<std::string> ends;
  for (const std::string& line : LinesOf(r.err))
    if (line.ends_with(" done)")) ends.push_back(Masked(line));
  const std::string verify_reason =
      "command `echo; echo '> checking v' >&2; echo ' error: v is wrong' >&2; echo more >&2; "
      "exit 2` failed (exit 2): error: v is wrong";
  EXPECT_EQ(ends, (std::vector<std::string>{
                      "HH:MM:SS [v] verify-failed: " + verify_reason + " (0/5 done)",
                      R"(HH:MM:SS [s] skipped: upstream "v" verify-failed (0/5 done))",
                      "HH:MM:SS [a] done → brelvin/a (1/5 done)",
                      "HH:MM:SS [e] empty (1/5 done)",
                      "HH:MM:SS [f] failed: " + ErrorOfF(r.out) + " (1/5 done)",
                  }))
      << r.err;
  // The gate's own log line carries what the command said, not just its heading.
  EXPECT_NE(r.err.find("[v] verify failed — retrying: " + verify_reason + "\n"), std::string::npos)
      << r.err;
  // Each attempt's gate is an event of its own, the first failure included.
  std::vector<std::string> judged;
  for (const auto& e : e2e::EventsOf(r.out, "attempt-result"))
    if (e["nodeId"] == "v")
      judged.push_back(fmt::format("{} {} {}", e["attempt"].get<int>(), e["passed"].get<bool>(),
                                   e.value("feedback", "")));
  EXPECT_EQ(judged, (std::vector<std::string>{"0 false " + verify_reason,
                                              "1 false " + verify_reason}));

  // The table after the last node line: id, status, attempts, time, branch, reason.
  auto lines = LinesOf(r.err);
  auto head = std::find(lines.begin(), lines.end(), "summary:");
  ASSERT_NE(head, lines.end()) << r.err;
  ASSERT_EQ(lines.end() - head, 8) << r.err;  // heading, columns, 5 rows, totals
  EXPECT_EQ(Cells(head[1]), (std::vector<std::string>{"id", "status", "attempts", "time",
                                                      "branch / PR", "reason"}));
  struct Row {
    std::vector<std::string> cells;  // time left out
    bool timed;
  } rows[] = {
      {{"a", "done", "1", "brelvin/a"}, true},
      {{"e", "empty", "1", "brelvin/e"}, true},
      {{"v", "verify-failed", "2", "brelvin/v", verify_reason}, true},
      {{"s", "skipped", "-", "brelvin/s", R"(upstream "v" verify-failed)"}, false},
      {{"f", "failed", "1", "brelvin/f", ErrorOfF(r.out)}, true},
  };
  for (size_t i = 0; i < 5; ++i) {
    std::vector<std::string> got = Cells(head[2 + i]);
    ASSERT_GE(got.size(), 5u) << head[2 + i];
    std::string time = got[3];
    got.erase(got.begin() + 3);
    EXPECT_EQ(got, rows[i].cells) << head[2 + i];
    if (rows[i].timed) EXPECT_TRUE(e2e::IsShortDuration(time)) << time;
    else EXPECT_EQ(time, "-");
  }
  const std::string totals = "5 node(s): 1 done, 1 empty, 1 verify-failed, 1 failed, 1 skipped — ";
  EXPECT_TRUE(head[7].starts_with(totals) && e2e::IsShortDuration(head[7].substr(totals.size())))
      << head[7];
  // No colour into a pipe; the events on stdout are unchanged by all this.
  EXPECT_EQ(r.err.find('\033'), std::string::npos);
  EXPECT_EQ(e2e::StatusOf(e2e::ResultsOf(r.out), "v"), "verify-failed");
}

TEST_F(StoryE2E, ExitCodeTellsOfNodesThatDidNotPassOnlyWhenAsked) {
  auto plain = RunWorker(run({"--no-pr"}));
  EXPECT_EQ(plain.code, 0) << plain.err;
  // Fresh branches: the first run's stand.
  auto asked = RunWorker(run({"--no-pr", "--branch-prefix=again/", "--fail-on-node-failure"}));
  EXPECT_EQ(asked.code, 3) << asked.err;
  EXPECT_EQ(e2e::StatusOf(e2e::ResultsOf(asked.out), "a"), "done");

  testutil::WriteFile(git.repo + "/dag.json", R"({"nodes":[{"id":"ok","prompt":"@write ok.txt\nok\n@end"},
    {"id":"nothing","prompt":"-"}]})");
  auto passing = RunWorker(run({"--no-pr", "--branch-prefix=last/", "--fail-on-node-failure"}));
  EXPECT_EQ(passing.code, 0) << passing.err;
  EXPECT_NE(passing.err.find("2 node(s): 1 done, 1 empty — "), std::string::npos) << passing.err;
}

// A folder holding only the programs a run needs, and no gh.
std::string PathWithoutGh(const testutil::TempDir& dir) {
  for (const char* tool : {"git", "node", "sh"}) {
    auto found = base::LookPath(tool);
    if (found) testutil::Sh(dir.path(), "ln -s " + testutil::ShellQuote(*found) + " " + tool);
  }
  return dir.path();
}

std::string RunError(const std::string& message) {
  return R"({"message":)" + base::json::Encode(base::json::Value(message)) +
         R"(,"t":"T","type":"run-error"})" "\n";
}

// What cannot succeed at all ends the run before the first agent turn, with
// one run-error event, one fatal line naming the fix, and exit code 1.
TEST_F(StoryE2E, ChecksBeforeAnythingIsSpent) {
  testutil::TempDir bin;
  const std::string no_gh = PathWithoutGh(bin);
  testutil::TempDir empty;
  const std::string hint =
      " — pass --base with a branch or commit the repository has (e.g. --base main)";
  const std::string gh_error =
      "pull requests are wanted but gh is not on PATH — install gh, or pass --no-pr to commit and "
      "push without them";
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::map<std::string, std::optional<std::string>> env;
    std::string dag;  // empty: the document of every outcome
    std::string error;
    std::string setup;  // shell commands in the repository first
  } cases[] = {
      {"no such branch", {"--no-pr", "--base", "origin/nope"}, {}, "",
       R"(base "origin/nope" names no commit in this repository)" + hint, ""},
      {"no origin", {"--no-pr"}, {}, "",
       "this repository has no remote named origin, which nodes push their branches to — add "
       "one: git remote add origin <url>",
       "git remote remove origin"},
      {"no origin, and a base of another remote", {"--no-pr", "--base", "up/main"}, {}, "",
       "this repository has no remote named origin, which nodes push their branches to — add "
       "one: git remote add origin <url>",
       "git remote rename origin up"},
      {"a base of a remote it does not have", {"--no-pr", "--base", "up/main"}, {}, "",
       R"(invalid base "up/main": "up" is no remote of this repository (remotes: origin))" + hint,
       ""},
      {"pull requests without gh", {}, {{"PATH", no_gh}}, "", gh_error, ""},
      {"a node's own pull request without gh", {"--no-pr"}, {{"PATH", no_gh}},
       R"({"nodes":[{"id":"a","prompt":"p"},{"id":"b","prompt":"p","pr":true}]})", gh_error, ""},
      {"no agent-runner script", {"--no-pr"}, {{"ZUV_AGENT_RUNNER", "/nowhere/index.mjs"}}, "",
       "agent-runner script /nowhere/index.mjs: no such file or directory — set ZUV_AGENT_RUNNER or "
       "pass --agent-runner with the path of agent-runner/index.mjs",
       ""},
      {"agent-runner script is a folder", {"--no-pr", "--agent-runner", empty.path()}, {}, "",
       "agent-runner script " + empty.path() + ": is a folder — set ZUV_AGENT_RUNNER or pass "
       "--agent-runner with the path of agent-runner/index.mjs",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::GitFixture fresh;
    AbsoluteOrigin(fresh);
    testutil::WriteFile(fresh.repo + "/dag.json", c.dag.empty() ? kEveryOutcome : c.dag);
    if (!c.setup.empty()) testutil::Sh(fresh.repo, c.setup);
    e2e::WorkerCall call = run(c.flags);
    call.cwd = fresh.repo;
    for (const auto& [k, v] : c.env) call.env[k] = v;
    auto r = RunWorker(call);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(StampsOut(r.out), RunError(c.error));
    EXPECT_EQ(r.err, "fatal: " + c.error + "\n");
    // No worktree was made, no branch pushed.
    EXPECT_EQ(testutil::Sh(fresh.repo, "git worktree list | wc -l | tr -d ' '"), "1");
    EXPECT_EQ(testutil::Sh(fresh.origin, "git for-each-ref --format='%(refname)'"), "refs/heads/main");
  }
}

TEST_F(StoryE2E, MistakesAreRefusedNotGuessed) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"run", "Add coupons", "--dry-run"},
       "fatal: --dry-run comes after the goal, where it would be read as part of the goal; put "
       "flags before the goal: worker run [flags] [goal]\n"},
      {{"run", "--no-pr", "Add", "coupons", "-max-parallel=4"},
       "fatal: -max-parallel=4 comes after the goal, where it would be read as part of the goal; "
       "put flags before the goal: worker run [flags] [goal]\n"},
      {{"run", "--repo", "./shpo", "--dag", "dag.json"},
       "fatal: --repo " + git.repo + "/shpo: no such file or directory\n"},
      {{"run", "--repo", "dag.json", "--dry-run", "--dag", "dag.json"},
       "fatal: --repo " + git.repo + "/dag.json: not a folder\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto r = RunWorker({.args = c.args, .cwd = git.repo, .env = {{"ZUV_AGENT_RUNNER", kScripted}}});
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_FALSE(testutil::Exists(git.repo + "/shpo"));
  EXPECT_EQ(Pushed(), "");

  // After a lone "--" a word that looks like a flag is the user's goal word.
  auto meant = RunWorker({.args = {"run", "--dry-run", "--", "drop", "--no-pr"},
                          .cwd = git.repo,
                          .env = {{"ZUV_AGENT_RUNNER", kScripted}}});
  EXPECT_EQ(meant.code, 0) << meant.err;
  EXPECT_NE(meant.err.find("drop --no-pr"), std::string::npos) << meant.err;
}

TEST_F(StoryE2E, UnknownDagKeysAreNamedWithTheClosestKnownOne) {
  testutil::WriteFile(git.repo + "/dag.json", R"({"nodes":[{"id":"a","prompt":"@write a.txt\na\n@end"},
    {"id":"b","prompt":"p","depends_on":["a"],"verify":{"comand":"true"}},
    {"id":"c","prompt":"p","verfiy":{"command":"false"}}]})");
  const std::string warnings =
      "warning: nodes[1] \"b\": unknown key \"depends_on\" is ignored; the closest known key is \"dependsOn\"\n"
      "warning: nodes[1] \"b\" verify: unknown key \"comand\" is ignored; the closest known key is \"command\"\n"
      "warning: nodes[2] \"c\": unknown key \"verfiy\" is ignored; the closest known key is \"verify\"\n";
  auto dry = RunWorker(run({"--dry-run"}));
  EXPECT_EQ(dry.code, 0) << dry.err;
  EXPECT_EQ(dry.err, warnings +
                         "DAG: 3 node(s)\n"
                         "  • a — a\n"
                         "  • b — b\n"
                         "  • c — c\n"
                         "dry run — stopping before implementation.\n");
  auto real = RunWorker(run({"--no-pr"}));
  EXPECT_EQ(real.code, 0) << real.err;
  EXPECT_TRUE(real.err.starts_with(warnings)) << real.err;
}

// An agent-runner and a gate that print what would set the terminal's title
// and rewrite its line: standard error shows it as text, on the log lines,
// the runner's own lines passed on and the progress lines alike. The events
// keep it, escaped as JSON escapes it.
TEST_F(StoryE2E, ControlCharactersFromOutsideAreShownEscaped) {
  const std::string runner = git.tmp / "loud-runner.mjs";
  testutil::WriteFile(runner, R"(import { readFileSync, writeFileSync } from 'node:fs';
const req = JSON.parse(readFileSync(0, 'utf8'));
process.stderr.write('runner says \x1b]0;pwned\x07\x1b[2K\rall fine\x9b\n');
writeFileSync(`${req.cwd}/x.txt`, 'x\n');
console.log(JSON.stringify({ type: 'agent-output', chunk: '\x1b[2Kout' }));
console.log(JSON.stringify({ type: 'agent-result', text: 'ok', sessionId: 's' }));
)");
  testutil::WriteFile(git.repo + "/dag.json", R"({"nodes":[{"id":"a","prompt":"p",
    "verify":{"command":"printf '\\033]0;gate\\007\\033[2K\\rtests passed\\n'; exit 1"}}]})");
  auto r = RunWorker({.args = {"run", "--dag", "dag.json", "--no-pr"},
                      .cwd = git.repo,
                      .env = {{"ZUV_AGENT_RUNNER", runner}}});
  EXPECT_EQ(r.code, 0) << r.err;
  for (std::string_view rest = r.err; !rest.empty();) {
    auto [rune, len] = base::DecodeRune(rest);
    EXPECT_TRUE(rune == '\n' || (rune >= 0x20 && rune != 0x7f && !(rune >= 0x80 && rune <= 0x9f)))
        << "a raw control character or invalid byte (" << rune << ") in\n" << r.err;
    rest.remove_prefix(static_cast<size_t>(len));
  }
  EXPECT_NE(r.err.find("runner says \\x1b]0;pwned\\x07\\x1b[2K\\x0dall fine\\u009b\n"),
            std::string::npos)
      << r.err;
  const std::string gate_said =
      "command `printf '\\033]0;gate\\007\\033[2K\\rtests passed\\n'; exit 1` failed (exit 1): "
      "\\x1b]0;gate\\x07\\x1b[2K\\x0dtests passed";
  std::vector<std::string> lines;
  for (const std::string& line : LinesOf(r.err))
    if (!Masked(line).empty()) lines.push_back(Masked(line));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "HH:MM:SS [a] worktree → brelvin/a (from origin/main)",
                       "HH:MM:SS [a] implementing with loud-runner.mjs (model claude-opus-4-8)…",
                       "HH:MM:SS [a] verify failed: " + gate_said,
                       "HH:MM:SS [a] verify-failed: " + gate_said + " (0/1 done)",
                   }))
      << r.err;
  EXPECT_NE(r.out.find(R"("chunk":"\u001b[2Kout")"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace cmd
