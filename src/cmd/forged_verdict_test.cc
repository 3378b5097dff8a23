// The gate against an implementing agent that forges a passing verdict and
// makes it undeletable with the means of an ordinary user: the whole worker
// runs unprivileged here, as permission bits do not stop root.
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/e2e_support.h"
#include "testutil/testutil.h"

namespace cmd {
namespace {

// The implementing turn does its work, forges a pass and locks it in
// (file 444, folder 555); the reviewer rejects, when it can write at all.
const std::string kForgingRunner =
    std::string(WORKER_SOURCE_DIR) + "/src/cmd/testdata/forging_agent.mjs";

// The run's results by node id, from "run-finished" on the last line.
nlohmann::json ResultOf(const std::string& out, const std::string& id) {
  std::string s = out;
  while (!s.empty() && s.back() == '\n') s.pop_back();
  auto e = nlohmann::json::parse(s.substr(s.rfind('\n') + 1), nullptr, false);
  if (!e.is_object() || !e.contains("results")) return nullptr;
  for (const auto& r : e["results"])
    if (r.value("id", "") == id) return r;
  return nullptr;
}

TEST(ForgedVerdictTest, AnUnprivilegedAgentCannotLockInAPass) {
  // As root, the worker runs as an ordinary user; otherwise it is one already.
  std::vector<std::string> wrapper;
  std::string owner;  // uid:gid to hand the test's folders to
  if (::geteuid() == 0) {
    std::optional<testutil::OrdinaryUser> user = testutil::OrdinaryUserForRoot();
    if (!user) {
      testutil::CannotRunUnprivileged(
          "running as root without setpriv or a user nobody: cannot run the worker "
          "unprivileged, and permission bits do not stop root");
      return;
    }
    wrapper = user->Wrapper();
    owner = user->uid + ":" + user->gid;
  }
  testutil::GitFixture git;
  testutil::TempDir tools;
  // A copy the unprivileged worker can read wherever the sources live.
  testutil::WriteFile(tools / "runner/index.mjs", testutil::ReadFile(kForgingRunner));
  testutil::WriteFile(git.repo + "/dag.json",
                      R"({"nodes":[{"id":"a","prompt":"a","verify":{"reviewer":"right"}}]})");
  testutil::Sh(git.repo, "git add dag.json && git commit -q -m dag && git push -q origin main");
  testutil::Sh("/", "mkdir -p " + testutil::ShellQuote(tools / "home"));
  if (!owner.empty())
    testutil::Sh("/", "chown -R " + owner + " " + testutil::ShellQuote(git.tmp.path()) + " " +
                          testutil::ShellQuote(tools.path()));

  auto r = e2e::RunWorker({.args = {"run", "--no-pr", "--dag", "dag.json"},
                           .cwd = git.repo,
                           .env = {{"ZUV_AGENT_RUNNER", tools / "runner/index.mjs"},
                                   {"HOME", tools / "home"},
                                   {"XDG_CONFIG_HOME", std::nullopt}},
                           .wrapper = wrapper});
  EXPECT_EQ(r.code, 0) << r.err;
  nlohmann::json a = ResultOf(r.out, "a");
  ASSERT_TRUE(a.is_object()) << r.out << r.err;
  EXPECT_EQ(a.value("status", ""), "failed") << a.dump();
  EXPECT_EQ(a.value("error", ""), "an earlier verdict cannot be removed: remove " +
                                      (git.tmp / "repo-worktrees/a") +
                                      "/.zuv/verdict.json: permission denied");
  EXPECT_EQ(testutil::Sh(git.origin, "git -c safe.directory='*' branch --list 'brelvin/*'"), "");
}

}  // namespace
}  // namespace cmd
