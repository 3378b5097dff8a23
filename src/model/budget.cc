#include "model/budget.h"

#include <algorithm>

#include <fmt/format.h>

namespace model {

int64_t TokensOf(const model::Usage& u) {
  return u.InputTokens.value_or(0) + u.OutputTokens.value_or(0);
}

namespace {

bool UsdReached(const model::Usage& spent, const BudgetLimits& limits) {
  return limits.Usd && spent.CostUsd.value_or(0) >= *limits.Usd;
}

bool TokensReached(const model::Usage& spent, const BudgetLimits& limits) {
  return limits.Tokens && TokensOf(spent) >= *limits.Tokens;
}

}  // namespace

std::string SpentOf(const model::Usage& spent, const BudgetLimits& limits) {
  if (limits.Usd && (UsdReached(spent, limits) || !TokensReached(spent, limits)))
    return fmt::format("${:.2f} of ${:.2f}", spent.CostUsd.value_or(0), *limits.Usd);
  if (limits.Tokens) return fmt::format("{} of {} tokens", TokensOf(spent), *limits.Tokens);
  return fmt::format("${:.2f}", spent.CostUsd.value_or(0));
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
  model::Usage spent = Spent();
  if (!UsdReached(spent, limits_) && !TokensReached(spent, limits_)) return std::nullopt;
  return fmt::format("{} ({})", kBudgetReached, SpentOf(spent, limits_));
}

std::optional<double> Spending::LeftUsd() const {
  if (!limits_.Usd) return std::nullopt;
  return std::max(0.0, *limits_.Usd - Spent().CostUsd.value_or(0));
}

}  // namespace model
