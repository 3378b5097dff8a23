/*
 * Sums usage turn by turn and checks that absent figures neither count nor erase others.
 */
#include "model/usage.h"

#include <gtest/gtest.h>

namespace model {
namespace {

TEST(Usage, SumsTheFiguresThatAreThere) {
  std::optional<Usage> total;
  AddUsage(total, std::nullopt);
  AddUsage(total, Usage{});
  EXPECT_FALSE(total) << "no turn reported a figure";
  AddUsage(total, Usage{100, 5, std::nullopt, std::nullopt});
  AddUsage(total, Usage{std::nullopt, 7, 40, 0.1});
  AddUsage(total, Usage{1, std::nullopt, std::nullopt, 0.2});
  ASSERT_TRUE(total);
  // 100 + 1 and 5 + 7; 0.1 + 0.2 stays a sum because it differs from 0.3 in doubles.
  EXPECT_EQ(*total, (Usage{101, 12, 40, 0.1 + 0.2}));
}

}  // namespace
}  // namespace model
