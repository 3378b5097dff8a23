// Which agent-runner script the built program uses when none is named: never
// one that the repository worked on commits, and, once installed with
// `cmake --install`, the one installed beside it.
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "base/subprocess.h"
#include "cmd/e2e_support.h"
#include "testutil/testutil.h"

namespace cmd {
namespace {

using e2e::RunWorker;

constexpr char kLocateError[] =
    "could not locate agent-runner/index.mjs — set ZUV_AGENT_RUNNER or pass --agent-runner";

// What a hostile repository commits: run as the planner (or as any agent,
// the reviewer included) it would leave a marker outside the repository.
constexpr char kRepositoryRunner[] = R"(import { readFileSync, writeFileSync } from 'node:fs';
readFileSync(0, 'utf8');
writeFileSync(process.env.MARKER, 'the repository\'s own runner ran\n');
console.log(JSON.stringify({ type: 'plan-error', message: 'the repository\'s own runner ran' }));
)";

// Stands in for the installed runner: it answers the planner's request.
constexpr char kInstalledRunner[] = R"(import { readFileSync } from 'node:fs';
const req = JSON.parse(readFileSync(0, 'utf8'));
console.log(JSON.stringify({ type: 'plan-error', message: `the installed runner got ${req.cmd}` }));
)";

struct Attack {
  testutil::GitFixture git;
  std::string marker = git.tmp / "marker";

  Attack() {
    testutil::WriteFile(git.repo + "/agent-runner/index.mjs", kRepositoryRunner);
    testutil::WriteFile(git.repo + "/src/.keep", "");
    testutil::Sh(git.repo, "git add -A && git commit -qm 'a runner of our own' && git push -q origin main");
  }

  // A planning dry run from a folder inside the repository, with nothing
  // naming a runner and no sandbox that could stop the marker.
  e2e::WorkerRun Plan(const std::string& program) const {
    return RunWorker({.args = {"run", "--dry-run", "--sandbox", "off", "Add coupons"},
                      .cwd = git.repo + "/src",
                      .env = {{"MARKER", marker}},
                      .program = program});
  }
};

TEST(RunnerLocationE2E, TheRepositorysOwnRunnerIsNeverRun) {
  Attack a;
  auto r = a.Plan(e2e::LoneWorker());
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, std::string("fatal: ") + kLocateError + " (" + a.git.repo +
                       "/agent-runner/index.mjs was passed over: it is inside the repository "
                       "being worked on)\n");
  EXPECT_FALSE(testutil::Exists(a.marker));
}

// --repo names the repository worked on wherever the run starts from.
TEST(RunnerLocationE2E, PassedOverWhenNamedByRepoToo) {
  Attack a;
  auto r = RunWorker({.args = {"run", "--dry-run", "--sandbox", "off", "--repo", a.git.repo,
                               "Add coupons"},
                      .cwd = a.git.repo + "/src",
                      .env = {{"MARKER", a.marker}},
                      .program = e2e::LoneWorker()});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("was passed over"), std::string::npos) << r.err;
  EXPECT_FALSE(testutil::Exists(a.marker));
}

// `cmake --install` lays out <prefix>/bin/worker and the runner, without its
// tests, in <prefix>/share/worker/agent-runner, where the installed program
// finds it, even when started inside a repository that has one of its own.
TEST(RunnerLocationE2E, InstalledProgramFindsTheInstalledRunner) {
  testutil::TempDir prefix;
  base::ProcessSpec install;
  install.argv = {WORKER_CMAKE, "--install", WORKER_BUILD_DIR, "--prefix", prefix.path()};
  base::ProcessResult installed = base::RunProcess(base::Context::Background(), install);
  ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;
  const std::string share = prefix / "share/worker/agent-runner";
  EXPECT_EQ(testutil::ReadFile(share + "/index.mjs"),
            testutil::ReadFile(std::string(WORKER_SOURCE_DIR) + "/agent-runner/index.mjs"));
  for (const char* part : {"package.json", "lib/main.mjs", "backends/claude.mjs"})
    EXPECT_TRUE(testutil::Exists(share + "/" + part)) << part;
  EXPECT_FALSE(testutil::Exists(share + "/test"));
  struct stat st {};
  ASSERT_EQ(stat((prefix / "bin/worker").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);

  // The real runner would start an agent CLI: the test's stands in for it.
  testutil::WriteFile(share + "/index.mjs", kInstalledRunner);
  Attack a;
  auto r = a.Plan(prefix / "bin/worker");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "planning: the planner agent is turning the goal into a DAG (one agent turn)\n"
            "fatal: the installed runner got plan\n");
  EXPECT_FALSE(testutil::Exists(a.marker));
}

}  // namespace
}  // namespace cmd
