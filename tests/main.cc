// The tests' main. A failure in a suite's set-up (SetUpTestSuite) ends the
// process at once with a failure: gtest would mark the suite's tests as
// skipped, and ctest would count a skipped test as passed.

#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

namespace {

class set_up_failure_ends_the_run : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo &) override { in_test_ = true; }
  void OnTestEnd(const testing::TestInfo &) override { in_test_ = false; }
  void OnTestPartResult(const testing::TestPartResult &result) override {
    if (!result.failed() || in_test_) return;
    std::fprintf(stderr, "%s:%d: a suite's set-up failed: %s\n",
                 result.file_name() ? result.file_name() : "?", result.line_number(),
                 result.message());
    std::fflush(nullptr);
    _exit(1);
  }
  bool in_test_ = false;
};

}  // namespace

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new set_up_failure_ends_the_run);
  return RUN_ALL_TESTS();
}
