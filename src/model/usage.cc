#include "model/usage.h"

namespace model {

namespace {

template <typename T>
void AddFigure(std::optional<T>& sum, const std::optional<T>& add) {
  if (add) sum = sum.value_or(T{}) + *add;
}

}  // namespace

Usage& Usage::operator+=(const Usage& o) {
  AddFigure(InputTokens, o.InputTokens);
  AddFigure(OutputTokens, o.OutputTokens);
  AddFigure(CachedTokens, o.CachedTokens);
  AddFigure(CostUsd, o.CostUsd);
  return *this;
}

void AddUsage(std::optional<Usage>& total, const std::optional<Usage>& add) {
  if (!add || add->IsEmpty()) return;
  if (!total) total.emplace();
  *total += *add;
}

}  // namespace model
