/*
 * Encodes three hand-made nodes, decodes the text through FromNodeList and compares the whole
 * structs. Titles are set because a missing one would be filled from the id.
 */
#include "dag/encode.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace dag {
namespace {

// What is written must read back as the very node, whichever optional
// members it has.
TEST(EncodeNode, ReadsBackAsTheSameNode) {
  Node plain;
  plain.ID = plain.Title = "a";
  plain.Prompt = "do it";
  Node full;
  full.ID = "b-2";
  full.Title = "Bee \"two\"";
  full.Prompt = "line\nbreak ü";
  full.DependsOn = {"a", "c"};
  full.Verify = Verify{"make test", "tests pass", 1234};
  full.Retries = 3;
  full.PR = false;
  full.Agent = "builder";
  full.Model = "codex:o4";
  Node reviewer_only;
  reviewer_only.ID = reviewer_only.Title = "c";
  reviewer_only.Prompt = "p";
  // An empty command must come back empty without the gate being dropped.
  reviewer_only.Verify = Verify{"", "looks right", 600000};
  reviewer_only.PR = true;
  for (const Node& n : {plain, full, reviewer_only}) {
    SCOPED_TRACE(n.ID);
    auto list = nlohmann::json::parse("[" + base::json::Encode(EncodeNode(n)) + "]");
    auto d = FromNodeList(std::move(list));
    ASSERT_TRUE(d) << d.error().Message();
    ASSERT_EQ(d->Nodes.size(), 1u);
    EXPECT_EQ(d->Nodes[0], n);
    // An encoder key the reader does not know would show up here as a warning.
    EXPECT_TRUE(d->warnings.empty()) << d->warnings.front();
  }
}

}  // namespace
}  // namespace dag
