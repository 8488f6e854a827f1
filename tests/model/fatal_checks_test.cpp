/*
 * Checks that a failed fatal check ends the process with its place and reason on standard error,
 * and that a passing one returns normally. Failing calls run in a child process through
 * EXPECT_DEATH, which matches the child's error output against a regular expression, hence the
 * escaped dots and brackets.
 */
#include <gtest/gtest.h>
#include <tavi_lidar/check.h>

#include <memory>

namespace tavi_lidar {
namespace {

using FatalChecksDeathTest = ::testing::Test;

TEST_F(FatalChecksDeathTest, LogFatalWritesFileLineAndMessage) {
  EXPECT_DEATH(LogFatal("src/x.cpp", 12, "boom"), "^Fatal error at src/x\\.cpp:12: boom\n$");
}

TEST_F(FatalChecksDeathTest, CheckNotNullNamesThePlaceTwice) {
  int* raw = nullptr;
  // The place appears once in the common prefix and once in the message itself.
  EXPECT_DEATH(CheckNotNull(raw, "a.cpp", 7),
               "Fatal error at a\\.cpp:7: Null pointer passed to CheckNotNull at a\\.cpp:7");
  std::shared_ptr<int> shared;
  EXPECT_DEATH(CheckNotNull(shared, "b.cpp", 8), "CheckNotNull at b\\.cpp:8");
  std::unique_ptr<int> unique;
  EXPECT_DEATH(CheckNotNull(unique, "c.cpp", 9), "CheckNotNull at c\\.cpp:9");
}

TEST_F(FatalChecksDeathTest, CheckOpPrintsBothValues) {
  // The outcome is passed in as false; the values 3 and 0 are there to be printed. The outer
  // parentheses protect the commas between the template arguments from the macro.
  EXPECT_DEATH((CheckOp<uint64_t, int32_t>("size % 4 == 0", "d.cpp", 3, 3, 0, false)),
               "Fatal error at d\\.cpp:3: Check failed: size % 4 == 0 \\(3 vs\\. 0\\)");
  const size_t size = 6;
  EXPECT_DEATH((TAVI_CHECK_OP(size % 4, ==, 0)), "Check failed: size % 4 == 0 \\(2 vs\\. 0\\)");
}

TEST_F(FatalChecksDeathTest, CheckOpComparesSignedValuesAsThemselves) {
  const int negative = -1;
  const unsigned one = 1;
  // Plain C++ would convert -1 to a huge unsigned value, and the check would pass.
  EXPECT_DEATH((TAVI_CHECK_OP(negative, >, one)), "Check failed: negative > one \\(-1 vs\\. 1\\)");
}

TEST_F(FatalChecksDeathTest, PlainCheckPassesItsText) {
  const size_t max_scan_block_size_ = 0;
  EXPECT_DEATH(TAVI_CHECK(max_scan_block_size_ > 0), "Check failed: max_scan_block_size_ > 0");
}

TEST(FatalChecks, PassingChecksReturnThePointer) {
  int value = 5;
  EXPECT_EQ(CheckNotNull(&value, __FILE__, __LINE__), &value);
  auto shared = std::make_shared<int>(6);
  // Comparing addresses shows that the caller's own pointer object comes back, not a copy.
  EXPECT_EQ(&CheckNotNull(shared, __FILE__, __LINE__), &shared);
  auto unique = std::make_unique<int>(7);
  EXPECT_EQ(*CheckNotNull(unique, __FILE__, __LINE__), 7);
  CheckOp<uint64_t, uint64_t>("x", __FILE__, __LINE__, 1, 1, true);
  TAVI_CHECK_OP(value, ==, 5);
}

TEST(FatalChecks, CheckOpEvaluatesEachOperandOnce) {
  int calls = 0;
  // A second evaluation would leave calls at 2.
  TAVI_CHECK_OP(++calls, ==, 1);
  EXPECT_EQ(calls, 1);
  const int negative = -1;
  const uint64_t one = 1;
  TAVI_CHECK_OP(negative, <, one);
  const double half = 0.5;
  TAVI_CHECK_OP(half, <, 1);
}

}  // namespace
}  // namespace tavi_lidar
