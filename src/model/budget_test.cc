/*
 * Checks when Spending reports a reached budget, which limit it names, and how many dollars it
 * says are left.
 */
#include "model/budget.h"

#include <gtest/gtest.h>

namespace model {
namespace {

model::Usage Cost(double usd, int64_t in = 0, int64_t out = 0) {
  // The third figure is the cached tokens, left absent.
  return model::Usage{in, out, std::nullopt, usd};
}

// The sums sit close to the limits: 6.00 + 5.99 stays under 12, while 600 + 300 + 105 tokens
// passes 1000.
TEST(SpendingTest, ReachedOnceEitherLimitIsMetAndSaysHowFar) {
  struct Case {
    BudgetLimits limits;
    std::vector<model::Usage> turns;
    std::optional<std::string> want;
  } cases[] = {
      {{12.0, std::nullopt}, {Cost(6.0), Cost(5.99)}, std::nullopt},
      {{12.0, std::nullopt}, {Cost(6.0), Cost(6.40)}, "budget reached ($12.40 of $12.00)"},
      {{std::nullopt, 1000}, {Cost(0, 600, 300)}, std::nullopt},
      {{std::nullopt, 1000}, {Cost(0, 600, 300), Cost(0, 100, 5)},
       "budget reached (1005 of 1000 tokens)"},
      // Dollars are named when they ran out, tokens when only they did.
      {{1.0, 1000}, {Cost(0.5, 900, 200)}, "budget reached (1100 of 1000 tokens)"},
      {{1.0, 1000}, {Cost(1.5, 900, 200)}, "budget reached ($1.50 of $1.00)"},
      // Turns that report no cost never reach a dollar budget.
      {{1.0, std::nullopt}, {model::Usage{5000, 5000, std::nullopt, std::nullopt}}, std::nullopt},
  };
  for (const Case& c : cases) {
    // A new Spending for each case, as totals only grow.
    Spending s(c.limits);
    for (const model::Usage& u : c.turns) s.Add(u);
    EXPECT_EQ(s.Reached(), c.want);
  }
}

TEST(SpendingTest, LeftUsdNeverBelowZero) {
  Spending s({2.0, std::nullopt});
  s.Add(Cost(0.75));
  EXPECT_DOUBLE_EQ(*s.LeftUsd(), 1.25);
  s.Add(Cost(5));
  EXPECT_DOUBLE_EQ(*s.LeftUsd(), 0.0);
  // With only a token limit there is no dollar figure to give, which differs from 0 left.
  EXPECT_EQ(Spending({std::nullopt, 10}).LeftUsd(), std::nullopt);
}

}  // namespace
}  // namespace model
