/*
 * Checks that the count sums all three lists and that an absent record and one without paths both
 * read as empty.
 */
#include "fsx/changed.h"

#include <gtest/gtest.h>

namespace fsx {
namespace {

TEST(Changed, CountsAndEmptiness) {
  Changed c{{"a"}, {"b", "c"}, {"d"}};
  EXPECT_EQ(c.Count(), 4u);
  EXPECT_FALSE(IsEmpty(std::optional<Changed>(c)));
  EXPECT_TRUE(IsEmpty(std::optional<Changed>()));
  EXPECT_TRUE(IsEmpty(std::optional<Changed>(Changed{})));
}

}  // namespace
}  // namespace fsx
