// A suite whose set-up fails: ctest must report its test as failed, never
// as skipped (registered with WILL_FAIL).

#include <gtest/gtest.h>

namespace {

class BrokenSetUp : public testing::Test {
 protected:
  static void SetUpTestSuite() { FAIL() << "the suite's set-up failed"; }
};

TEST_F(BrokenSetUp, IsReportedAsAFailure) { SUCCEED(); }

}  // namespace
