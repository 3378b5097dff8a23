// Worktrees that have what the project needs, with the built binary, real
// git, node and sh and a local bare origin: a small npm-style project whose
// test script needs a node_modules folder no worktree has by itself.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "cmd/e2e_runs.h"
#include "cmd/e2e_support.h"
#include "testutil/testutil.h"

namespace cmd {
namespace {

using e2e::ResultsOf;
using e2e::StatusOf;

// A project whose tests need node_modules/left-pad (a few thousand files
// beside it, as real dependencies have) and .env, both ignored.
void MakeNpmProject(const std::string& repo) {
  testutil::WriteFile(repo + "/package.json", R"({"name":"p","scripts":{"test":"node test.js"}})");
  testutil::WriteFile(repo + "/test.js",
                      "const pad = require('left-pad');\n"
                      "const env = require('fs').readFileSync('.env', 'utf8');\n"
                      "if (pad('x', 3) !== '  x' || !env.includes('KEY=1')) process.exit(1);\n");
  testutil::WriteFile(repo + "/.gitignore", "node_modules/\n.env\n");
  testutil::Sh(repo,
               "git add -A && git commit -qm project && git push -q origin main && "
               "mkdir -p node_modules/left-pad && "
               "echo \"module.exports = (s, n) => s.padStart(n);\" > node_modules/left-pad/index.js && "
               "for d in $(seq 1 30); do mkdir -p node_modules/dep$d; "
               "for f in $(seq 1 100); do echo $f > node_modules/dep$d/f$f.js; done; done && "
               "echo KEY=1 > .env");
}

std::string Dag(const std::string& worktree, const std::string& verify = "npm test --silent",
                int64_t retries = 0) {
  nlohmann::json d = {{"worktree", nlohmann::json::parse(worktree)}, {"nodes", nlohmann::json::array()}};
  for (const char* id : {"a", "b", "c"}) {
    nlohmann::json n = {{"id", id}, {"prompt", std::string("make ") + id}, {"retries", retries},
                        {"verify", {{"command", verify}}}};
    if (std::string(id) == "c") n["dependsOn"] = {"a", "b"};
    d["nodes"].push_back(n);
  }
  return d.dump();
}

class WorktreeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    testutil::Sh(tools_.path(), "mkdir pids");
    MakeNpmProject(git.repo);
  }
  e2e::WorkerRun run(const std::string& dag, std::vector<std::string> flags = {}) {
    testutil::WriteFile(tools_ / "dag.json", dag);
    std::vector<std::string> args = {
        "run", "--no-pr", "--dag", tools_ / "dag.json", "--branch-prefix", "wt/"};
    args.insert(args.end(), flags.begin(), flags.end());
    auto env = e2e::RecordingAgentEnv(tools_.path(), "");
    return e2e::RunWorker({.args = args, .cwd = git.repo, .env = env});
  }
  testutil::TempDir tools_;
  testutil::GitFixture git;
};

TEST_F(WorktreeE2E, LinkedDependenciesAndACopiedEnvLetEveryNodePass) {
  // Without them every gate fails: the worktree has none of the ignored files.
  auto bare = run(Dag("{}"));
  EXPECT_EQ(StatusOf(ResultsOf(bare.out), "a"), "verify-failed") << bare.err;

  auto linked = run(Dag(R"({"link":["node_modules","missing"],"copy":[".env"]})"));
  auto results = ResultsOf(linked.out);
  for (const char* id : {"a", "b", "c"}) EXPECT_EQ(StatusOf(results, id), "done") << linked.err;
  EXPECT_NE(linked.err.find("worktree link \"missing\": not in the main checkout; left out"),
            std::string::npos)
      << linked.err;
  // Neither the link nor the copy reached a commit, whatever the ignore
  // rules say about a link.
  EXPECT_EQ(testutil::Sh(git.repo, "git ls-tree -r --name-only wt/c | grep -c -e node_modules "
                                   "-e '^.env' || true"),
            "0");
  // The main checkout's files are as they were.
  EXPECT_EQ(testutil::ReadFile(git.repo + "/.env"), "KEY=1\n");
}

TEST_F(WorktreeE2E, SetupRunsOncePerNewWorktreeAndNotOnARetryOrAnUnchangedPooledOne) {
  const std::string log = tools_ / "setup.log";
  // The gate passes on the second attempt only: a retry must not set up again.
  const std::string verify = "test -f .retried || { touch .retried; exit 1; }; npm test --silent";
  const std::string prep = nlohmann::json{{"setup", "echo $ZUV_NODE_ID >> " + log +
                                                        " && mkdir -p node_modules && cp -r " +
                                                        git.repo + "/node_modules/left-pad "
                                                        "node_modules/"},
                                          {"setupKey", {"package.json"}},
                                          {"copy", {".env"}}}
                               .dump();
  // One run per node: a run has parked its worktree when it ends, so the
  // next run's node finds it in the pool.
  auto one = [&](const std::string& id) {
    nlohmann::json d = nlohmann::json::parse(Dag(prep, verify, 1));
    nlohmann::json only = nlohmann::json::array();
    for (auto& n : d["nodes"])
      if (n["id"] == id) {
        n.erase("dependsOn");
        only.push_back(n);
      }
    d["nodes"] = only;
    return run(d.dump(), {"--worktree-pool", "1", "--branch-prefix", "wt-" + id + "/"});
  };
  auto first = one("a");
  EXPECT_EQ(StatusOf(ResultsOf(first.out), "a"), "done") << first.err;
  EXPECT_NE(first.out.find(R"("nodeId":"a","state":"setting-up")"), std::string::npos);
  auto second = one("b");
  EXPECT_EQ(StatusOf(ResultsOf(second.out), "b"), "done") << second.err;
  // a made the worktree and set it up; b took it from the pool with
  // package.json unchanged, and the setup's node_modules still there.
  EXPECT_EQ(testutil::ReadFile(log), "a\n") << second.err;
  EXPECT_NE(second.err.find("setup skipped: package.json unchanged"), std::string::npos)
      << second.err;
  // A changed key sets the pooled worktree up again.
  testutil::Sh(git.repo, "echo '{}' > extra.json && git add extra.json && git commit -qm k && "
                         "git push -q origin main");
  testutil::WriteFile(git.repo + "/package.json", R"({"name":"p2","scripts":{"test":"node test.js"}})");
  testutil::Sh(git.repo, "git commit -qam key && git push -q origin main");
  auto third = one("c");
  EXPECT_EQ(StatusOf(ResultsOf(third.out), "c"), "done") << third.err;
  EXPECT_EQ(testutil::ReadFile(log), "a\nc\n") << third.err;

  // A setup that fails fails its node before any agent turn.
  testutil::Sh(tools_.path(), "rm -f calls");
  auto failed = run(Dag(R"({"setup":"echo first; seq 1 100; echo broken >&2; exit 4"})"),
                    {"--branch-prefix", "wt2/"});
  auto f = ResultsOf(failed.out);
  EXPECT_EQ(StatusOf(f, "a"), "failed");
  const std::string error = e2e::ErrorOf(f, "a");
  EXPECT_TRUE(error.starts_with("worktree setup `echo first; seq 1 100; echo broken >&2; exit 4` "
                                "failed (exit 4) after "))
      << error;
  EXPECT_NE(error.find("first\n1\n"), std::string::npos) << error;
  EXPECT_NE(error.find("lines left out"), std::string::npos) << error;
  EXPECT_TRUE(error.ends_with("100\nbroken")) << error;
  EXPECT_FALSE(testutil::Exists(tools_ / "calls")) << testutil::ReadFile(tools_ / "calls");
}

TEST_F(WorktreeE2E, ParallelNodesGetTheirOwnSlotPortsAndTemporaryFolder) {
  // Each gate records its variables and holds its port until both gates
  // have started, so the two are surely running at once.
  const std::string dir = tools_ / "env";
  testutil::Sh(tools_.path(), "mkdir env");
  const std::string verify =
      "echo \"$ZUV_NODE_ID $ZUV_SLOT $ZUV_PORT_BASE $TMPDIR\" > " + dir + "/$ZUV_NODE_ID && "
      "node -e \"const s = require('net').createServer().listen(+process.env.ZUV_PORT_BASE, () => {"
      " const t = setInterval(() => { if (require('fs').readdirSync('" + dir + "').length >= 2) {"
      " clearInterval(t); s.close(); } }, 20); });\"";
  nlohmann::json d = {{"nodes",
                       {{{"id", "a"}, {"prompt", "make a"}, {"verify", {{"command", verify}}}},
                        {{"id", "b"}, {"prompt", "make b"}, {"verify", {{"command", verify}}}}}}};
  auto r = run(d.dump(), {"--port-base", "23400", "--sandbox", "off"});
  auto results = ResultsOf(r.out);
  EXPECT_EQ(StatusOf(results, "a"), "done") << r.err;
  EXPECT_EQ(StatusOf(results, "b"), "done") << r.err;
  std::set<std::string> slots, ports, tmps;
  for (const char* id : {"a", "b"}) {
    std::vector<std::string> f = base::Split(std::string(base::TrimSpace(testutil::ReadFile(dir + "/" + id))), ' ');
    ASSERT_EQ(f.size(), 4u);
    EXPECT_EQ(f[0], id);
    slots.insert(f[1]);
    ports.insert(f[2]);
    tmps.insert(f[3]);
    EXPECT_NE(f[3].find("/worktrees/"), std::string::npos) << f[3];
  }
  EXPECT_EQ(slots, (std::set<std::string>{"0", "1"}));
  EXPECT_EQ(ports, (std::set<std::string>{"23400", "23500"}));
  EXPECT_EQ(tmps.size(), 2u);
}

// A node's worktree is parked after it reported: its dependent starts while
// the parking waits. A git on PATH holds the parking's clean until b's agent
// has been called (giving up, and saying so, after a while); nothing is
// left registered after the run.
TEST_F(WorktreeE2E, ParkingIsOffTheCriticalPath) {
  const std::string bin = tools_ / "bin";
  const std::string real_git = testutil::Sh("/", "command -v git");
  testutil::WriteFile(bin + "/git",
                      "#!/bin/sh\n"
                      "case \" $* \" in *' clean -q -ffdx'*)\n"
                      "  i=0\n"
                      "  until grep -qx b \"$CALLS_FILE\" 2>/dev/null; do\n"
                      "    i=$((i+1)); [ $i -gt 600 ] && { echo waited >> " +
                          tools_ / "late" +
                          "; break; }\n"
                          "    sleep 0.05\n"
                          "  done;;\n"
                          "esac\n"
                          "exec " +
                          real_git + " \"$@\"\n");
  testutil::Sh(bin, "chmod +x git");
  nlohmann::json d = {{"nodes",
                       {{{"id", "a"}, {"prompt", "make a"}},
                        {{"id", "b"}, {"prompt", "make b"}, {"dependsOn", {"a"}}}}}};
  testutil::WriteFile(tools_ / "dag.json", d.dump());
  auto env = e2e::RecordingAgentEnv(tools_.path(), "");
  env["PATH"] = bin + ":" + std::string(std::getenv("PATH"));
  auto r = e2e::RunWorker({.args = {"run", "--no-pr", "--dag", tools_ / "dag.json",
                                    "--branch-prefix", "bg/", "--worktree-pool", "2"},
                           .cwd = git.repo,
                           .env = env});
  auto results = ResultsOf(r.out);
  EXPECT_EQ(StatusOf(results, "a"), "done") << r.err;
  EXPECT_EQ(StatusOf(results, "b"), "done") << r.err;
  EXPECT_FALSE(testutil::Exists(tools_ / "late")) << "a's parking held up b";
  // Both worktrees were parked before the worker ended: only the main
  // checkout and idle pooled ones are registered.
  EXPECT_EQ(testutil::Sh(git.repo, "git worktree list --porcelain | grep '^worktree ' | "
                                   "grep -v '/.pool/idle-' | wc -l"),
            "1")
      << testutil::Sh(git.repo, "git worktree list");
}

}  // namespace
}  // namespace cmd
