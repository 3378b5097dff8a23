// The change record of in-place nodes: what a run did to a plain folder.
// Made by Diff (fsx/snapshot.h), carried by a node's result and its
// "node-result" event.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace fsx {

// Files a run added, modified and deleted in a plain folder, as paths
// relative to it. Encoded as {"added","modified","deleted"} in that order.
struct Changed {
  std::vector<std::string> Added;
  std::vector<std::string> Modified;
  std::vector<std::string> Deleted;

  bool IsEmpty() const { return Added.empty() && Modified.empty() && Deleted.empty(); }
  size_t Count() const { return Added.size() + Modified.size() + Deleted.size(); }
  base::json::Value ToJson() const;
  friend bool operator==(const Changed&, const Changed&) = default;
};

// True when the record is absent or holds no paths.
inline bool IsEmpty(const std::optional<Changed>& c) { return !c || c->IsEmpty(); }

}  // namespace fsx
