/*
 * Sums usage figures while keeping "not reported" apart from zero.
 */
#include "model/usage.h"

namespace model {

namespace {

template <typename T>
void AddFigure(std::optional<T>& sum, const std::optional<T>& add) {
  // Two absent figures stay absent; absent plus 5 gives 5.
  if (add) sum = sum.value_or(T{}) + *add;
}

}  // namespace

Usage& Usage::operator+=(const Usage& o) {
  AddFigure(input_tokens, o.input_tokens);
  AddFigure(output_tokens, o.output_tokens);
  AddFigure(cached_tokens, o.cached_tokens);
  AddFigure(cost_usd, o.cost_usd);
  return *this;
}

void AddUsage(std::optional<Usage>& total, const std::optional<Usage>& add) {
  // An empty usage must not turn an absent total into a present one.
  if (!add || add->IsEmpty()) return;
  if (!total) total.emplace();
  *total += *add;
}

}  // namespace model
