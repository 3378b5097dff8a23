#include "model/model.h"

#include <gtest/gtest.h>

namespace model {
namespace {

// Every status reads back from its word, so none is missing from the table
// (a missing one would fall back to "failed" and read back as kFailed).
TEST(StatusTest, WordsReadBackAsTheirStatus) {
  for (Status s : {Status::kDone, Status::kEmpty, Status::kVerifyFailed, Status::kFailed,
                   Status::kSkipped}) {
    EXPECT_EQ(ParseStatus(StatusText(s)), s);
    EXPECT_TRUE(IsStatus(StatusText(s), s));
  }
  EXPECT_EQ(StatusText(Status::kVerifyFailed), "verify-failed");
  for (std::string_view other : {"", "pending", "running", "Done", "done "})
    EXPECT_EQ(ParseStatus(other), std::nullopt) << other;
  EXPECT_FALSE(IsStatus("pending", Status::kFailed));
}

}  // namespace
}  // namespace model
