/*
 * Checks that an exception thrown in a parallel loop body wrapped in run() is held until rethrow()
 * raises it after the loop and clears it, and that a loop without failures leaves nothing to
 * raise.
 */
#include "ckks/OmpExceptionCapture.h"
#include "common/OmpLoopOrdering.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>

using orvane::ckks::OmpExceptionCapture;

namespace {

TEST(OmpExceptionCapture, RethrowsTheFirstFailureAfterTheLoop)
{
  OmpExceptionCapture capture;
  std::atomic<int> ran{0};
  auto body = [&](int i) {
    capture.run([&] {
      ++ran;
      // Of the 64 iterations, 5, 21, 37 and 53 throw.
      if (i % 16 == 5) {
        throw std::invalid_argument("iteration " + std::to_string(i));
      }
    });
  };
  orvane::test::ompParallelFor<64>(body);
  EXPECT_TRUE(capture.hasException());
  EXPECT_GE(ran.load(), 1);
  try {
    capture.rethrow();
    FAIL() << "no exception rethrown";
  } catch (const std::invalid_argument& e) {
    // Which failure comes first depends on scheduling, so only the prefix is compared.
    EXPECT_EQ(std::string(e.what()).rfind("iteration ", 0), 0u);
  }
  EXPECT_FALSE(capture.hasException());
  EXPECT_NO_THROW(capture.rethrow()); // cleared
}

TEST(OmpExceptionCapture, DoesNothingWhenNoIterationFails)
{
  OmpExceptionCapture capture;
  std::atomic<int> sum{0};
  auto body = [&](int i) { capture.run([&] { sum += i; }); };
  orvane::test::ompParallelFor<100>(body);
  EXPECT_FALSE(capture.hasException());
  EXPECT_NO_THROW(capture.rethrow());
  EXPECT_EQ(sum.load(), 4950);
}

} // namespace
