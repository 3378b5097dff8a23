// A DAG's edges by node position, built in one pass over the document: what
// the plan, the reuse rules and the journal walk instead of looking ids up
// each on their own.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "dag/dag.h"
#include "dag/id_index.h"

namespace dag {

// For a DAG that Validate accepted (an unknown dependency is left out), which
// must outlive it. A dependency written twice is an edge twice, on both
// sides alike.
class Graph {
 public:
  explicit Graph(const DAG& d);
  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;

  // Node i's dependencies, in written order.
  const std::vector<size_t>& Parents(size_t i) const { return parents_[i]; }
  // The nodes that depend on node i, in document order.
  const std::vector<size_t>& Children(size_t i) const { return children_[i]; }
  // The position of the node with this id.
  std::optional<size_t> Find(std::string_view id) const;
  // Every node, parents before children: the roots in document order, then
  // each node once its last parent is placed.
  std::vector<size_t> TopologicalOrder() const;

 private:
  IDIndex index_;
  std::vector<std::vector<size_t>> parents_;
  std::vector<std::vector<size_t>> children_;
};

}  // namespace dag
