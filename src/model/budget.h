// A run's budget: what its agent turns may spend in all, and what they
// have spent so far. One per run, shared by the scheduler and every node
// task.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "model/usage.h"

namespace model {

struct BudgetLimits {
  std::optional<double> usd;      // US dollars, as the turns report their cost
  std::optional<int64_t> tokens;  // input (cached included) and output tokens
  bool Any() const { return usd || tokens; }
};

// The tokens a usage counts against a token budget.
int64_t TokensOf(const model::Usage& u);

// "$12.40 of $12.00", "120500 of 100000 tokens": what was spent of the
// limit that ran out first (dollars when both did).
std::string SpentOf(const model::Usage& spent, const BudgetLimits& limits);

// How every reason a budget gives begins.
inline constexpr std::string_view kBudgetReached = "budget reached";

class Spending {
 public:
  explicit Spending(BudgetLimits limits) : limits_(limits) {}

  const BudgetLimits& Limits() const { return limits_; }
  void Add(const std::optional<model::Usage>& u);
  model::Usage Spent() const;
  // "budget reached ($12.40 of $12.00)" once the spending reached a limit;
  // nullopt while it has not.
  std::optional<std::string> Reached() const;
  // What is left of the dollar budget; nullopt without one.
  std::optional<double> LeftUsd() const;

 private:
  const BudgetLimits limits_;
  mutable std::mutex mu_;
  model::Usage spent_;
};

}  // namespace model
