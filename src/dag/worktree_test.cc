/*
 * Tests the worktree settings in two ways: through ParseAndValidate on whole DAG documents, which
 * covers decoding and checking together, and through direct calls of MergeWorktreePrep. Outcome
 * reduces a document to one string, so that successes and failures share one table.
 */
#include "dag/worktree.h"

#include <gtest/gtest.h>

#include "dag/dag.h"

namespace dag {
namespace {

// Gives the error message, or the decoded fields on one line. Each list entry is followed by a
// comma, the last included, so an empty list shows as nothing after its "=".
std::string Outcome(std::string_view doc) {
  auto d = ParseAndValidate(doc);
  if (!d) return d.error().Message();
  const WorktreePrep& w = d->worktree;
  std::string out = "link=";
  for (const auto& p : w.link) out += p + ",";
  out += " copy=";
  for (const auto& p : w.copy) out += p + ",";
  out += " setup=" + w.setup + " ms=" + std::to_string(w.setup_timeout_ms) + " key=";
  for (const auto& p : w.setup_key) out += p + ",";
  return out;
}

// Wrong JSON types fail while decoding and carry the "invalid DAG JSON: " prefix; bad paths and
// limits fail in the later check and have none. The null case also pins the default limit, 600000.
TEST(WorktreePrepTest, ReadFromTheDocumentAndCheckedAfterTheNodes) {
  const std::string nodes = R"("nodes":[{"id":"a"}])";
  struct Case {
    std::string worktree;
    std::string want;
  } cases[] = {
      {R"("worktree":{"link":["node_modules"],"copy":[".env"],"setup":"npm ci","setupTimeoutMs":5000,"setupKey":["package-lock.json"]})",
       "link=node_modules, copy=.env, setup=npm ci ms=5000 key=package-lock.json,"},
      {R"("Worktree":null)", "link= copy= setup= ms=600000 key="},
      {R"("worktree":{"link":"node_modules"})",
       "invalid DAG JSON: json: cannot unmarshal string into field \"worktree.link\" of type "
       "array of strings"},
      {R"("worktree":{"copy":[".env",3]})",
       "invalid DAG JSON: json: cannot unmarshal number into field \"worktree.copy[1]\" of type "
       "string"},
      {R"("worktree":["x"])",
       "invalid DAG JSON: json: cannot unmarshal array into field \"worktree\" of type object"},
      {R"("worktree":{"link":["../secrets"]})",
       "worktree.link[0] \"../secrets\": a path inside the repository, without \"..\""},
      {R"("worktree":{"copy":["/etc/passwd"]})",
       "worktree.copy[0] \"/etc/passwd\": a path inside the repository, not an absolute one"},
      {R"("worktree":{"link":["a",".git/hooks"]})",
       "worktree.link[1] \".git/hooks\": git's own files are not the project's"},
      {R"("worktree":{"setup":"x","setupTimeoutMs":0})",
       "worktree.setupTimeoutMs 0: must be positive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.worktree);
    // The worktree member is written ahead of the nodes, so the order of the checks does not come
    // from the order in the text.
    EXPECT_EQ(Outcome("{" + c.worktree + "," + nodes + "}"), c.want);
  }
  // The nodes' own errors come first.
  EXPECT_EQ(Outcome(R"({"worktree":{"link":["../x"]},"nodes":[]})"),
            "DAG is empty: expected at least one node.");
}

// Starts from a document's settings and merges twice, each time leaving some fields of `more` at
// their defaults.
TEST(WorktreePrepTest, FlagsAddToTheDocument) {
  WorktreePrep doc{.link = {"node_modules"}, .setup = "npm ci"};
  // "node_modules" is in both lists and must appear once, in its old place. No setup is given
  // here, so "npm ci" has to survive.
  MergeWorktreePrep(doc, {.link = {"node_modules", ".venv"}, .copy = {".env"}});
  EXPECT_EQ(doc.link, (std::vector<std::string>{"node_modules", ".venv"}));
  EXPECT_EQ(doc.copy, (std::vector<std::string>{".env"}));
  EXPECT_EQ(doc.setup, "npm ci");
  // A command and a limit that are given replace the old ones instead of being added to them.
  MergeWorktreePrep(doc, {.setup = "make deps", .setup_timeout_ms = 1000});
  EXPECT_EQ(doc.setup, "make deps");
  EXPECT_EQ(doc.setup_timeout_ms, 1000);
}

}  // namespace
}  // namespace dag
