/*
 * Adds up what agent turns used and tells when a dollar or token limit is met, with shared totals
 * guarded by a mutex.
 */
#include "model/budget.h"

#include <algorithm>

#include <fmt/format.h>

namespace model {

// Cached tokens are already part of the input figure, so adding them would count them twice.
int64_t TokensOf(const model::Usage& u) {
  return u.input_tokens.value_or(0) + u.output_tokens.value_or(0);
}

namespace {

bool UsdReached(const model::Usage& spent, const BudgetLimits& limits) {
  // Meeting the limit exactly counts as reached.
  return limits.usd && spent.cost_usd.value_or(0) >= *limits.usd;
}

bool TokensReached(const model::Usage& spent, const BudgetLimits& limits) {
  return limits.tokens && TokensOf(spent) >= *limits.tokens;
}

}  // namespace

std::string SpentOf(const model::Usage& spent, const BudgetLimits& limits) {
  // Tokens are named only when they alone ran out: $0.50 of $1.00 with 1100 of 1000 tokens gives
  // the token text.
  if (limits.usd && (UsdReached(spent, limits) || !TokensReached(spent, limits)))
    return fmt::format("${:.2f} of ${:.2f}", spent.cost_usd.value_or(0), *limits.usd);
  if (limits.tokens) return fmt::format("{} of {} tokens", TokensOf(spent), *limits.tokens);
  return fmt::format("${:.2f}", spent.cost_usd.value_or(0));
}

void Spending::Add(const std::optional<model::Usage>& u) {
  if (!u) return;
  std::lock_guard lock(mu_);
  spent_ += *u;
}

model::Usage Spending::Spent() const {
  std::lock_guard lock(mu_);
  return spent_;
}

std::optional<std::string> Spending::Reached() const {
  // One copy serves both check and message, so they agree even while other threads add.
  model::Usage spent = Spent();
  if (!UsdReached(spent, limits_) && !TokensReached(spent, limits_)) return std::nullopt;
  return fmt::format("{} ({})", kBudgetReached, SpentOf(spent, limits_));
}

std::optional<double> Spending::LeftUsd() const {
  if (!limits_.usd) return std::nullopt;
  // A turn can overshoot: $5.75 spent of $2.00 leaves 0, not -3.75.
  return std::max(0.0, *limits_.usd - Spent().cost_usd.value_or(0));
}

}  // namespace model
