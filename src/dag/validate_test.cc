/*
 * Checks which problem is reported for a faulty DAG, and its exact wording. The table goes through
 * ParseAndValidate from JSON text, while the million-node tests build a DAG in memory with Chain
 * and call Validate directly. Validation stops at the first failure: an empty list, then ids and
 * duplicates in one pass, then dependencies, then cycles. Many cases hold two faults in order to
 * pin that order down.
 */
#include <gtest/gtest.h>

#include "dag/dag.h"

namespace dag {
namespace {

// Follows the quoted id in the messages about invalid ids, so a change to the pattern's text needs
// a change here.
const std::string kPatternTail = " \u2014 must match /^[a-z0-9][a-z0-9-]*$/";

TEST(ParseAndValidate, ReportsTheFirstProblem) {
  struct Case {
    std::string doc;
    std::string err;  // empty: valid
  };
  // In a, B, a the bad id at position 1 is met before the repeat at position 2; in a, a, B the
  // repeat comes first. A node depending on itself fails while dependencies are resolved, before
  // the cycle search starts. A reported cycle leaves out the path leading to it: a -> b -> c -> b
  // is shown as b -> c -> b.
  std::vector<Case> cases = {
      {"{}", "DAG is empty: expected at least one node."},
      {"null", "DAG is empty: expected at least one node."},
      {R"({"nodes":[],"tasks":[{"id":"a"}]})", "DAG is empty: expected at least one node."},
      {R"({"nodes":[{"id":"1"},{"id":"a-","dependsOn":["1","1"]}]})", ""},
      {R"({"nodes":[{"title":"no id"}]})", "invalid node id \"\"" + kPatternTail},
      {R"({"nodes":[{"id":" a"}]})", "invalid node id \" a\"" + kPatternTail},
      {R"({"nodes":[{"id":"-a"}]})", "invalid node id \"-a\"" + kPatternTail},
      {R"({"nodes":[{"id":"aB"}]})", "invalid node id \"aB\"" + kPatternTail},
      {R"({"nodes":[{"id":"a_b"}]})", "invalid node id \"a_b\"" + kPatternTail},
      {R"({"nodes":[{"id":"a.b"}]})", "invalid node id \"a.b\"" + kPatternTail},
      {R"({"nodes":[{"id":"a\n"}]})", "invalid node id \"a\\n\"" + kPatternTail},
      {R"({"nodes":[{"id":"\u00e9"}]})", "invalid node id \"\u00e9\"" + kPatternTail},
      {R"({"nodes":[{"id":"a"},{"id":"a"},{"id":"B"}]})", "duplicate node id \"a\""},
      {R"({"nodes":[{"id":"a"},{"id":"B"},{"id":"a"}]})", "invalid node id \"B\"" + kPatternTail},
      {R"({"nodes":[{"id":"a","dependsOn":["a"]}]})", "node \"a\" depends on itself"},
      {R"({"nodes":[{"id":"a","dependsOn":["x","a"]}]})",
       "node \"a\" dependsOn \"x\", which does not exist"},
      {R"({"nodes":[{"id":"a"},{"id":"b","dependsOn":["A"]}]})",
       "node \"b\" dependsOn \"A\", which does not exist"},
      {R"({"nodes":[{"id":"a","dependsOn":["b"]},{"id":"b","dependsOn":["b"]}]})",
       "node \"b\" depends on itself"},
      {R"({"nodes":[{"id":"a","dependsOn":["b"]},{"id":"b","dependsOn":["a"]}]})",
       "cycle detected: a -> b -> a"},
      {R"({"nodes":[{"id":"a","dependsOn":["b"]},{"id":"b","dependsOn":["c"]},)"
       R"({"id":"c","dependsOn":["b"]}]})",
       "cycle detected: b -> c -> b"},
      // Dependencies are followed in written order, roots in document order.
      {R"({"nodes":[{"id":"x"},{"id":"a","dependsOn":["x","b","c"]},{"id":"b","dependsOn":["x"]},)"
       R"({"id":"c","dependsOn":["d"]},{"id":"d","dependsOn":["b","a"]}]})",
       "cycle detected: a -> c -> d -> a"},
      {R"({"nodes":[{"id":"e","dependsOn":["f"]},{"id":"f"},{"id":"g","dependsOn":["h"]},)"
       R"({"id":"h","dependsOn":["i"]},{"id":"i","dependsOn":["g","h"]}]})",
       "cycle detected: g -> h -> i -> g"},
  };
  for (const Case& c : cases) {
    auto d = ParseAndValidate(c.doc);
    if (c.err.empty()) {
      EXPECT_TRUE(d) << c.doc << ": " << d.error().Message();
    } else {
      // Fatal, since the error is read on the next line.
      ASSERT_FALSE(d) << c.doc;
      EXPECT_EQ(d.error().Message(), c.err) << c.doc;
    }
  }
}

TEST(ParseAndValidate, PassesTheDecodingErrorOnUnchanged) {
  auto d = ParseAndValidate(R"({"nodes":[{"id":"a","retries":"1"}]})");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(),
            "invalid DAG JSON: json: cannot unmarshal string into field \"nodes[0].retries\" of "
            "type int64");
}

TEST(ValidID, FollowsThePattern) {
  // Only the first character has a stricter rule, so trailing and doubled hyphens pass.
  for (std::string_view id : {"a", "0", "a-", "a--b", "9lives", "abc-123-xyz"})
    EXPECT_TRUE(ValidID(id)) << id;
  using namespace std::string_view_literals;
  // The sv suffix keeps the full length of a literal. Without it "a\0" would end at the NUL and be
  // tested as the valid id "a".
  for (std::string_view id : {""sv, "-"sv, "-a"sv, "A"sv, "aB"sv, "a_b"sv, "a.b"sv, "a b"sv,
                              "a\n"sv, "\na"sv, "a\0"sv, "\u00e9"sv, "a/b"sv})
    EXPECT_FALSE(ValidID(id)) << id;
}

// A chain as long as the node list: the search must not run out of stack.
DAG Chain(size_t n) {
  DAG d;
  d.Nodes.resize(n);
  // Each node depends on the one before it: Chain(3) gives n1 on n0 and n2 on n1, with n0 free.
  for (size_t i = 0; i < n; ++i) {
    d.Nodes[i].ID = "n" + std::to_string(i);
    if (i > 0) d.Nodes[i].DependsOn.push_back(d.Nodes[i - 1].ID);
  }
  return d;
}

TEST(Validate, AcceptsAMillionNodeChain) {
  // Roots are taken in document order, so each node's single dependency is already finished when
  // the node is visited. The deep descent happens in the next test.
  DAG d = Chain(1'000'000);
  auto s = Validate(d);
  EXPECT_TRUE(s) << s.error().Message().substr(0, 200);
}

TEST(Validate, FindsTheCycleClosingAMillionNodeChain) {
  const size_t n = 1'000'000;
  DAG d = Chain(n);
  // Now n0 depends on the last node, so the search starting at n0 holds all million nodes on its
  // stack before it meets n0 again.
  d.Nodes[0].DependsOn.push_back(d.Nodes[n - 1].ID);
  // From n0 the search walks down the whole chain back to n0.
  std::string want = "cycle detected: n0";
  // The test runs before the decrement, so the body sees n-1 down to 1 and the unsigned index
  // never wraps. For n = 3 the text is n0 -> n2 -> n1 -> n0.
  for (size_t i = n; i-- > 1;) want += " -> n" + std::to_string(i);
  want += " -> n0";
  auto s = Validate(d);
  ASSERT_FALSE(s);
  // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of many megabytes; 200
  // characters are enough to see what went wrong.
  EXPECT_TRUE(s.error().Message() == want) << s.error().Message().substr(0, 200);
}

}  // namespace
}  // namespace dag
