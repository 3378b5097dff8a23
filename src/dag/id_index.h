// Node positions by id, for the dag package's own walks.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

#include "dag/dag.h"

namespace dag {

// Node positions by id, in one flat open-addressed table: a million ids
// cost two allocations instead of a million.
class IDIndex {
 public:
  explicit IDIndex(const std::vector<Node>& nodes) : nodes_(nodes) {
    size_t cap = 16;
    while (cap < nodes.size() * 2) cap <<= 1;
    slots_.resize(cap);
    mask_ = cap - 1;
  }

  // Enters node `pos`; false when its id is already there.
  bool Insert(size_t pos) {
    const std::string& id = nodes_[pos].ID;
    size_t h = std::hash<std::string_view>{}(id);
    Slot& s = slots_[Probe(id, h)];
    if (s.pos) return false;
    s = {h, pos + 1};
    return true;
  }

  // The position of the node with this id, or -1.
  ptrdiff_t Find(std::string_view id) const {
    return static_cast<ptrdiff_t>(slots_[Probe(id, std::hash<std::string_view>{}(id))].pos) - 1;
  }

 private:
  struct Slot {
    size_t hash = 0;
    size_t pos = 0;  // position + 1; 0 marks a free slot
  };

  // The slot holding `id`, or the free slot where it belongs.
  size_t Probe(std::string_view id, size_t h) const {
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (!s.pos || (s.hash == h && nodes_[s.pos - 1].ID == id)) return i;
    }
  }

  const std::vector<Node>& nodes_;
  std::vector<Slot> slots_;
  size_t mask_;
};

}  // namespace dag
