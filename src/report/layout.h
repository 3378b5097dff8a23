// Places a DAG's nodes for drawing: in layers by dependency (every node one
// layer right of its deepest parent), ordered within each layer to keep
// edges from crossing (barycentre sweeps). Iterative throughout: graphs of
// any depth.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace report {

struct Layout {
  std::vector<size_t> layer;                // per node
  std::vector<size_t> position;             // per node, its place within its layer
  std::vector<std::vector<size_t>> layers;  // the nodes of each layer, in order
};

// parents[i] lists the nodes that node i depends on (by index; repeats and
// unknown entries are dropped by the caller). Nodes on a cycle, which a
// validated DAG has none of, go to a last layer of their own.
Layout LayOut(const std::vector<std::vector<size_t>>& parents);

// Pairs of edges between neighbouring layers that cross, for tests and for
// keeping the best of the sweeps.
size_t Crossings(const Layout& l, const std::vector<std::vector<size_t>>& parents);

}  // namespace report
