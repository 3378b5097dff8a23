/*
 * Checks edge lists, id lookup and topological order on small graphs built from pairs of id and
 * dependencies. Positions are turned back into ids, so expected results read as plain strings.
 */
#include "dag/graph.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dag {
namespace {

DAG Nodes(const std::vector<std::pair<std::string, std::vector<std::string>>>& spec) {
  DAG d;
  for (const auto& [id, deps] : spec) {
    Node n;
    n.ID = id;
    n.DependsOn = deps;
    d.Nodes.push_back(std::move(n));
  }
  return d;
}

std::string Ids(const DAG& d, const std::vector<size_t>& positions) {
  std::string s;
  for (size_t i : positions) s += (s.empty() ? "" : " ") + d.Nodes[i].ID;
  return s;
}

TEST(Graph, EdgesByPositionAndAnOrderWithParentsFirst) {
  struct Case {
    const char* name;
    DAG dag;
    const char* order;
  };
  // In the diamond, d, b, c and a wait for 2, 1, 1 and 0 parents. Placing a frees b, then c; d
  // follows once c is placed.
  const std::vector<Case> cases = {
      {"empty", Nodes({}), ""},
      // Written child first: the order still puts its parents before it.
      {"diamond written upside down", Nodes({{"d", {"b", "c"}}, {"b", {"a"}}, {"c", {"a"}}, {"a", {}}}),
       "a b c d"},
      {"roots in document order", Nodes({{"y", {}}, {"x", {}}, {"z", {"x", "y"}}}), "y x z"},
      // A dependency written twice is two edges, released together.
      {"repeated dependency", Nodes({{"a", {}}, {"b", {"a", "a"}}}), "a b"},
  };
  for (const Case& c : cases) {
    Graph g(c.dag);
    EXPECT_EQ(Ids(c.dag, g.TopologicalOrder()), c.order) << c.name;
  }
}

TEST(Graph, ParentsAsWrittenChildrenInDocumentOrder) {
  // Positions follow the written order: a is 0, c is 1, b is 2 and d is 3. Node b names a twice,
  // so a's children are c, b and b.
  DAG d = Nodes({{"a", {}}, {"c", {"a"}}, {"b", {"a", "a"}}, {"d", {"b", "c"}}});
  Graph g(d);
  EXPECT_EQ(Ids(d, g.Parents(3)), "b c");
  EXPECT_EQ(Ids(d, g.Parents(2)), "a a");
  EXPECT_EQ(Ids(d, g.Children(0)), "c b b");
  EXPECT_EQ(g.Find("d"), 3u);
  EXPECT_EQ(g.Find("nope"), std::nullopt);
}

}  // namespace
}  // namespace dag
