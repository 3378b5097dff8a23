/*
 * Tests how each kind of source becomes a DAG or an error. Files and inline documents are resolved
 * directly, while goals run a scripted planner under node, steered through environment variables
 * that the fixture sets and clears. Most checks go through resolveDagRoot with a made-up or
 * temporary root, so that git is needed only by the last test, which covers finding the
 * repository.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/output.h"
#include "base/subprocess.h"
#include "runner/runner.h"
#include "testutil/testutil.h"

namespace runner {
namespace {

using testutil::TempDir;

// Its parameters live in the process's environment, so two fixtures alive at once would overwrite
// each other's. Each must be gone before the next is made.
struct PlannerFixture {
  TempDir tmp;
  base::StringOutput log;
  model::Options opts;
  Config cfg;
  std::string request_log;

  // A planner that records its request and prints `lines`, then exits `code`;
  // it inherits its parameters from the test's environment.
  explicit PlannerFixture(const std::string& lines = "", int code = 0) {
    request_log = tmp / "request.json";
    // Set before Goal is called, because the planner process takes its copy of the environment
    // when it starts.
    setenv("PLANNER_REQUEST_LOG", request_log.c_str(), 1);
    setenv("PLANNER_REPLY", lines.c_str(), 1);
    setenv("PLANNER_EXIT", std::to_string(code).c_str(), 1);
    cfg.NodeBin = "node";
    cfg.AgentRunnerScript = std::string(WORKER_SOURCE_DIR) + "/src/runner/testdata/planner.mjs";
    opts.Base = "origin/main";
    opts.InheritMcp = true;
  }
  ~PlannerFixture() {
    for (const char* name : {"PLANNER_REQUEST_LOG", "PLANNER_REPLY", "PLANNER_EXIT"})
      unsetenv(name);
  }

  // The root need not exist: for a goal it is only passed on, and turns up as "repo" in the
  // recorded request.
  base::Result<dag::DAG> Goal(const std::string& goal) {
    return resolveDagRoot(base::Context::Background(), opts, "/the/root", GoalSource{goal}, cfg,
                          log);
  }
};

// Puts a space after every ID, the last one too, so nodes a and b give "a b " and an expected
// value must end in a space.
std::string Ids(const dag::DAG& d) {
  std::string s;
  for (const auto& n : d.Nodes) s += n.ID + " ";
  return s;
}

TEST(ResolveTest, SourceKindsAndTheirErrors) {
  TempDir tmp;
  testutil::WriteFile(tmp / "d.json", R"({"nodes":[{"id":"a"},{"id":"b","dependsOn":["a"]}]})");
  base::StringOutput log;
  model::Options opts;
  Config cfg;
  auto resolve = [&](Source src) {
    return resolveDagRoot(base::Context::Background(), opts, tmp.path(), src, cfg, log);
  };
  EXPECT_EQ(Ids(*resolve(DagFileSource{tmp / "d.json"})), "a b ");
  // A document may list its nodes under "tasks" as well as under "nodes".
  EXPECT_EQ(Ids(*resolve(InlineDagSource{R"({"tasks":[{"id":"x"}]})"})), "x ");

  // Each expected text is only the start of the message, which leaves the parser free to add
  // detail after it.
  const std::pair<Source, std::string> failures[] = {
      {DagFileSource{"/no/such/dag.json"}, "open /no/such/dag.json: no such file or directory"},
      {UnusableSource{base::Error("start request missing a valid source { type, value }")},
       "start request missing a valid source { type, value }"},
      {InlineDagSource{"[]"},
       "invalid DAG JSON: json: cannot unmarshal array into a DAG document (object)"},
      {InlineDagSource{""}, "invalid DAG JSON: "},
      // A string holding a document is not the document.
      {InlineDagSource{R"("{\"nodes\":[{\"id\":\"a\"}]}")"},
       "invalid DAG JSON: json: cannot unmarshal string into a DAG document (object)"},
  };
  for (const auto& [src, want] : failures) {
    auto r = resolve(src);
    // Stops the test on an unexpected success, since the next line reads an error that would not
    // be there.
    ASSERT_FALSE(r) << want;
    EXPECT_TRUE(r.error().Message().starts_with(want)) << r.error().Message();
  }
}

TEST(ResolveTest, DagFileIsReadRelativeToTheWorkerFolder) {
  TempDir tmp;
  testutil::WriteFile(tmp / "rel.json", R"({"nodes":[{"id":"r"}]})");
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(tmp.path().c_str()), 0);
  base::StringOutput log;
  // The root names a different folder from the one holding rel.json, so success shows that the
  // path is not taken against the root.
  auto r = resolveDagRoot(base::Context::Background(), {}, "/elsewhere", DagFileSource{"rel.json"},
                          {}, log);
  // Goes back before the result is checked: a failed ASSERT returns at once, and would leave later
  // tests in a temporary folder that is about to be removed.
  ASSERT_EQ(chdir(old), 0);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Ids(*r), "r ");
}

TEST(ResolveTest, PlannerRequestAndReplyPrecedence) {
  struct Case {
    std::string lines;
    int code;
    std::string want;  // "ids: ..." or the error text
  };
  // Each case is the planner's output, its exit code and the outcome. The third sends a plan, then
  // the error "late", and exits with 0: the error still wins. In the fourth, the empty message
  // wipes out "first", and with no plan either, the general error is left. In the fifth, the
  // number 7 is no string, so "kept" stays. The last prints nothing and exits with 3, so only then
  // does the exit status show.
  const Case cases[] = {
      {R"({"type":"plan-result","dag":[{"id":"a"},{"id":"b","dependsOn":["a"]}]})" "\n", 0, "ids: a b "},
      {R"({"type":"plan-error","message":"no idea"})" "\n", 1, "no idea"},
      {R"({"type":"plan-result","dag":[{"id":"a"}]})" "\n" R"({"type":"plan-error","message":"late"})", 0, "late"},
      {R"({"type":"plan-error","message":"first"})" "\n" R"({"type":"plan-error","message":""})" "\n", 0,
       "planner did not produce a DAG"},
      {R"({"type":"plan-error","message":"kept"})" "\n" R"({"type":"plan-error","message":7})" "\n", 0, "kept"},
      {R"({"type":"plan-result","dag":[{"id":"one"}]})" "\n" R"({"type":"plan-result","dag":[{"id":"two"}]})", 0,
       "ids: two "},
      {R"({"type":"plan-result","dag":[]})", 0, "DAG is empty: expected at least one node."},
      {R"({"type":"plan-result","dag":[{"id":"a"}]})" "\n" R"({"type":"plan-result"})", 0,
       "planner did not produce a DAG"},
      {"not json\n{\"type\":\"agent-output\",\"chunk\":\"x\"}\n", 0, "planner did not produce a DAG"},
      {"", 3, "exit status 3"},
  };
  for (const auto& c : cases) {
    PlannerFixture f(c.lines, c.code);
    auto r = f.Goal("build it");
    // The "ids: " prefix keeps a resolved DAG from being mistaken for an error text in the same
    // column.
    std::string got = r ? "ids: " + Ids(*r) : r.error().Message();
    EXPECT_EQ(got, c.want) << c.lines;
  }
  PlannerFixture f(R"({"type":"plan-result","dag":[{"id":"a"}]})");
  ASSERT_TRUE(f.Goal("ship <it> & go"));
  // Compares the request byte for byte: keys in sorted order, so "base" comes before "repo"
  // although the code names them the other way round, with <, > and & escaped and a newline at the
  // end. It also shows that no "sandboxed" key is sent under these options.
  EXPECT_EQ(testutil::ReadFile(f.request_log),
            R"({"cmd":"plan","message":"ship \u003cit\u003e \u0026 go",)"
            R"("opts":{"base":"origin/main","inheritMcp":true,"repo":"/the/root"}})"
            "\n");
  // An empty goal is not refused before the planner; it is sent as an empty message.
  ASSERT_TRUE(f.Goal(""));
  EXPECT_NE(testutil::ReadFile(f.request_log).find(R"("message":"")"), std::string::npos);
}

// The inline document is valid in both halves, so the outcome depends on the repository alone: the
// root is looked up first, and its failure ends the resolve.
TEST(ResolveTest, ResolveDagNeedsARepository) {
  TempDir tmp;
  base::StringOutput log;
  model::Options opts;
  opts.Repo = tmp.path();
  auto r = ResolveDag(base::Context::Background(), opts, InlineDagSource{R"({"nodes":[{"id":"a"}]})"},
                      {}, log);
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      r.error().Message().starts_with("git rev-parse --show-toplevel: fatal: not a git repository"))
      << r.error().Message();

  testutil::GitFixture git;
  // A folder inside the repository will do, since git finds the top level from there. It is
  // created on the next line, before the resolve needs it.
  opts.Repo = git.repo + "/sub";
  testutil::Sh(git.repo, "mkdir sub");
  auto ok = ResolveDag(base::Context::Background(), opts, InlineDagSource{R"({"nodes":[{"id":"a"}]})"},
                       {}, log);
  ASSERT_TRUE(ok) << ok.error().Message();
}

}  // namespace
}  // namespace runner
