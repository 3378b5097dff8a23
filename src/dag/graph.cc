/*
 * Resolves dependency ids to node positions once, in the constructor, and stores each edge from
 * both ends. The topological order then needs only counts of unplaced parents and the child lists.
 */
#include "dag/graph.h"

#include <deque>

namespace dag {

Graph::Graph(const DAG& d)
    : index_(d.Nodes), parents_(d.Nodes.size()), children_(d.Nodes.size()) {
  // All ids go in before any edge is resolved, since a node may depend on one written later.
  for (size_t i = 0; i < d.Nodes.size(); ++i) index_.Insert(i);
  for (size_t i = 0; i < d.Nodes.size(); ++i) {
    parents_[i].reserve(d.Nodes[i].DependsOn.size());
    for (const std::string& dep : d.Nodes[i].DependsOn) {
      const ptrdiff_t p = index_.Find(dep);
      if (p < 0) continue;
      parents_[i].push_back(static_cast<size_t>(p));
      children_[static_cast<size_t>(p)].push_back(i);
    }
  }
}

std::optional<size_t> Graph::Find(std::string_view id) const {
  const ptrdiff_t p = index_.Find(id);
  if (p < 0) return std::nullopt;
  return static_cast<size_t>(p);
}

std::vector<size_t> Graph::TopologicalOrder() const {
  const size_t n = parents_.size();
  std::vector<size_t> waiting(n);
  std::deque<size_t> ready;
  for (size_t i = 0; i < n; ++i) {
    waiting[i] = parents_[i].size();
    if (waiting[i] == 0) ready.push_back(i);
  }
  std::vector<size_t> order;
  order.reserve(n);
  while (!ready.empty()) {
    const size_t i = ready.front();
    ready.pop_front();
    order.push_back(i);
    // A repeated dependency was counted twice and is listed twice here, so the count still reaches
    // exactly zero. Nodes on a cycle never do and would be missing from the order.
    for (size_t child : children_[i])
      if (--waiting[child] == 0) ready.push_back(child);
  }
  return order;
}

}  // namespace dag
