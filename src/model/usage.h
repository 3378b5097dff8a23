// What agent turns used, as far as their runner reported it.
#pragma once

#include <cstdint>
#include <optional>

namespace model {

// Each figure is absent when no turn gave it.
struct Usage {
  std::optional<int64_t> InputTokens;  // cached ones included
  std::optional<int64_t> OutputTokens;
  std::optional<int64_t> CachedTokens;
  std::optional<double> CostUsd;

  bool IsEmpty() const { return !InputTokens && !OutputTokens && !CachedTokens && !CostUsd; }
  // Adds each figure of `o` to this one's; a figure either side has is kept.
  Usage& operator+=(const Usage& o);
  friend bool operator==(const Usage&, const Usage&) = default;
};

// `total` plus `add`, absent while neither holds a figure.
void AddUsage(std::optional<Usage>& total, const std::optional<Usage>& add);

}  // namespace model
