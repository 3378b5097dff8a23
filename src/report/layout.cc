/*
 * Works out each node's layer from its dependencies, then rearranges the nodes inside the layers
 * to bring down the number of crossing edges. LayOut fills the layers in index order, sweeps
 * forward by parents and backward by children, and counts crossings after each round so that it
 * can return the best order met. The sorting reads positions derived from the layer lists, so both
 * must be kept in step.
 */
#include "report/layout.h"

#include <algorithm>
#include <deque>
#include <utility>

namespace report {

namespace {

constexpr int kSweeps = 6;

std::vector<std::vector<size_t>> ChildrenOf(const std::vector<std::vector<size_t>>& parents) {
  std::vector<std::vector<size_t>> children(parents.size());
  for (size_t i = 0; i < parents.size(); ++i)
    for (size_t p : parents[i]) children[p].push_back(i);
  return children;
}

// Longest path from a root, by Kahn's algorithm.
std::vector<size_t> LayersOf(const std::vector<std::vector<size_t>>& parents,
                             const std::vector<std::vector<size_t>>& children) {
  const size_t n = parents.size();
  std::vector<size_t> waiting(n), layer(n, 0);
  std::deque<size_t> ready;
  for (size_t i = 0; i < n; ++i) {
    waiting[i] = parents[i].size();
    if (waiting[i] == 0) ready.push_back(i);
  }
  size_t placed = 0, deepest = 0;
  std::vector<bool> done(n, false);
  while (!ready.empty()) {
    size_t i = ready.front();
    ready.pop_front();
    done[i] = true;
    ++placed;
    deepest = std::max(deepest, layer[i]);
    for (size_t c : children[i]) {
      // A child's layer is final once its last parent has been popped: parents in layers 0 and 1
      // raise it to 1, then to 2.
      layer[c] = std::max(layer[c], layer[i] + 1);
      if (--waiting[c] == 0) ready.push_back(c);
    }
  }
  // Nodes on a cycle, and those that depend on one, never run out of waiting parents; the layer
  // they got in passing is overwritten here.
  if (placed < n)
    for (size_t i = 0; i < n; ++i)
      if (!done[i]) layer[i] = deepest + 1;
  return layer;
}

// Reorders one layer by the mean position of each node's neighbours in the
// layer next to it; nodes without neighbours there keep their place.
void SortByBarycentre(std::vector<size_t>& layer, const std::vector<std::vector<size_t>>& neighbours,
                      const std::vector<size_t>& position) {
  std::vector<std::pair<double, size_t>> keyed;
  keyed.reserve(layer.size());
  for (size_t k = 0; k < layer.size(); ++k) {
    const auto& ns = neighbours[layer[k]];
    // The node's own index is on the same scale as the means: a node at 1 goes between keys 0.5
    // and 1.5.
    double key = static_cast<double>(k);
    if (!ns.empty()) {
      double sum = 0;
      for (size_t m : ns) sum += static_cast<double>(position[m]);
      key = sum / static_cast<double>(ns.size());
    }
    keyed.emplace_back(key, layer[k]);
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t k = 0; k < layer.size(); ++k) layer[k] = keyed[k].second;
}

// Must follow each change to a layer's order, as the next sort reads position and not the lists.
void Renumber(Layout& l) {
  for (const auto& layer : l.layers)
    for (size_t k = 0; k < layer.size(); ++k) l.position[layer[k]] = k;
}

// Inversions of a sequence, by merge sort.
size_t Inversions(std::vector<size_t>& v, std::vector<size_t>& scratch, size_t lo, size_t hi) {
  size_t count = 0;
  for (size_t width = 1; width < hi - lo; width *= 2) {
    for (size_t start = lo; start + width < hi; start += 2 * width) {
      size_t mid = start + width, end = std::min(start + 2 * width, hi);
      size_t a = start, b = mid, out = start;
      while (a < mid && b < end) {
        // Strictly less: equal values are edges that end in the same node, which do not cross.
        if (v[b] < v[a]) {
          // The left half is sorted, so what remains of it is greater than v[b]. For {2, 3, 1} the
          // last merge adds 2, for the pairs (2, 1) and (3, 1).
          count += mid - a;
          scratch[out++] = v[b++];
        } else {
          scratch[out++] = v[a++];
        }
      }
      while (a < mid) scratch[out++] = v[a++];
      while (b < end) scratch[out++] = v[b++];
      std::copy(scratch.begin() + static_cast<long>(start), scratch.begin() + static_cast<long>(end),
                v.begin() + static_cast<long>(start));
    }
  }
  return count;
}

}  // namespace

size_t Crossings(const Layout& l, const std::vector<std::vector<size_t>>& parents) {
  // Edges between layer k and k+1, sorted by their left end; the crossings
  // are the inversions of their right ends.
  std::vector<std::vector<std::pair<size_t, size_t>>> edges(l.layers.size());
  // An edge that spans several layers, or joins two nodes of one layer, is not counted.
  for (size_t i = 0; i < parents.size(); ++i)
    for (size_t p : parents[i])
      if (l.layer[i] == l.layer[p] + 1)
        edges[l.layer[p]].emplace_back(l.position[p], l.position[i]);
  size_t total = 0;
  for (auto& es : edges) {
    // Ties are sorted by right end, so edges leaving one node show no inversions among themselves.
    std::sort(es.begin(), es.end());
    std::vector<size_t> rights, scratch(es.size());
    for (const auto& e : es) rights.push_back(e.second);
    total += Inversions(rights, scratch, 0, rights.size());
  }
  return total;
}

Layout LayOut(const std::vector<std::vector<size_t>>& parents) {
  const size_t n = parents.size();
  const auto children = ChildrenOf(parents);
  Layout l;
  l.layer = LayersOf(parents, children);
  l.position.assign(n, 0);
  size_t layers = 0;
  for (size_t x : l.layer) layers = std::max(layers, x + 1);
  l.layers.assign(layers, {});
  for (size_t i = 0; i < n; ++i) l.layers[l.layer[i]].push_back(i);
  Renumber(l);

  Layout best = l;
  size_t best_crossings = Crossings(l, parents);
  for (int sweep = 0; sweep < kSweeps && best_crossings > 0; ++sweep) {
    for (size_t k = 1; k < layers; ++k) {
      SortByBarycentre(l.layers[k], parents, l.position);
      Renumber(l);
    }
    // k drops before the body runs: with three layers this sorts layer 1, then layer 0.
    for (size_t k = layers; k-- > 1;) {
      SortByBarycentre(l.layers[k - 1], children, l.position);
      Renumber(l);
    }
    size_t c = Crossings(l, parents);
    // Later sweeps go on from l even when it got worse; best changes on a strict gain.
    if (c < best_crossings) {
      best = l;
      best_crossings = c;
    }
  }
  return best;
}

}  // namespace report
