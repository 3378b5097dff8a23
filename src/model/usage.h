// What agent turns used, as far as their runner reported it.
#pragma once

#include <cstdint>
#include <optional>

namespace model {

// Each figure is absent when no turn gave it.
struct Usage {
  std::optional<int64_t> input_tokens;  // cached ones included
  std::optional<int64_t> output_tokens;
  std::optional<int64_t> cached_tokens;
  std::optional<double> cost_usd;

  bool IsEmpty() const { return !input_tokens && !output_tokens && !cached_tokens && !cost_usd; }
  // Adds each figure of `o` to this one's; a figure either side has is kept.
  Usage& operator+=(const Usage& o);
  friend bool operator==(const Usage&, const Usage&) = default;
};

// `total` plus `add`, absent while neither holds a figure.
void AddUsage(std::optional<Usage>& total, const std::optional<Usage>& add);

}  // namespace model
