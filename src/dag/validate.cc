// The checks of a normalised DAG, in a fixed order so that the first problem
// in document order is the one reported. Everything is linear in nodes plus
// dependency entries, and the cycle search keeps its own stack: a chain as
// long as the node list must not exhaust the call stack.
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "dag/dag.h"
#include "dag/id_index.h"
#include "dag/worktree.h"

namespace dag {

namespace {

bool LowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Dependencies resolved to node positions, all lists in one array:
// node i's are targets[start[i] .. start[i+1]).
struct Edges {
  std::vector<size_t> start;
  std::vector<size_t> targets;
};

base::Status CheckIDs(const DAG& d, IDIndex& index) {
  for (size_t i = 0; i < d.Nodes.size(); ++i) {
    const std::string& id = d.Nodes[i].ID;
    if (!ValidID(id))
      return base::Fail(base::Error::Format("invalid node id {} \u2014 must match /{}/",
                                            base::Quote(id), kIDPattern));
    if (!index.Insert(i))
      return base::Fail(base::Error::Format("duplicate node id {}", base::Quote(id)));
  }
  return {};
}

base::Result<Edges> ResolveDependencies(const DAG& d, const IDIndex& index) {
  Edges e;
  e.start.reserve(d.Nodes.size() + 1);
  size_t total = 0;
  for (const Node& n : d.Nodes) total += n.DependsOn.size();
  e.targets.reserve(total);
  e.start.push_back(0);
  for (const Node& n : d.Nodes) {
    for (const std::string& dep : n.DependsOn) {
      if (dep == n.ID)
        return base::Fail(base::Error::Format("node {} depends on itself", base::Quote(n.ID)));
      ptrdiff_t pos = index.Find(dep);
      if (pos < 0)
        return base::Fail(base::Error::Format("node {} dependsOn {}, which does not exist",
                                              base::Quote(n.ID), base::Quote(dep)));
      e.targets.push_back(static_cast<size_t>(pos));
    }
    e.start.push_back(e.targets.size());
  }
  return e;
}

enum class Colour : uint8_t { kWhite, kGrey, kBlack };

// Depth-first from each white root in document order, dependencies in
// written order. The grey nodes are exactly those on the stack, so a grey
// dependency closes a cycle made of the stack from its position upward.
base::Status FindCycle(const DAG& d, const Edges& e) {
  const size_t n = d.Nodes.size();
  std::vector<Colour> colour(n, Colour::kWhite);
  std::vector<size_t> depth(n);  // stack position of each grey node
  struct Frame {
    size_t node;
    size_t next;  // next entry of targets to follow
  };
  std::vector<Frame> stack;
  auto visit = [&](size_t node) {
    colour[node] = Colour::kGrey;
    depth[node] = stack.size();
    stack.push_back({node, e.start[node]});
  };
  for (size_t root = 0; root < n; ++root) {
    if (colour[root] != Colour::kWhite) continue;
    visit(root);
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.next == e.start[f.node + 1]) {
        colour[f.node] = Colour::kBlack;
        stack.pop_back();
        continue;
      }
      size_t dep = e.targets[f.next++];
      if (colour[dep] == Colour::kWhite) {
        visit(dep);  // invalidates f
      } else if (colour[dep] == Colour::kGrey) {
        std::string path;
        for (size_t i = depth[dep]; i < stack.size(); ++i) {
          path += d.Nodes[stack[i].node].ID;
          path += " -> ";
        }
        path += d.Nodes[dep].ID;
        return base::Fail("cycle detected: " + path);
      }
    }
  }
  return {};
}

}  // namespace

bool ValidID(std::string_view id) {
  if (id.empty() || !LowerOrDigit(id.front())) return false;
  for (char c : id.substr(1))
    if (!LowerOrDigit(c) && c != '-') return false;
  return true;
}

base::Status Validate(const DAG& d) {
  if (d.Nodes.empty()) return base::Fail("DAG is empty: expected at least one node.");
  IDIndex index(d.Nodes);
  TRY(CheckIDs(d, index));
  Edges e = TRY(ResolveDependencies(d, index));
  TRY(FindCycle(d, e));
  return CheckWorktreePrep(d.worktree);
}

}  // namespace dag
