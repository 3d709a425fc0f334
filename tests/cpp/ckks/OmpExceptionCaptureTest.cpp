#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "ckks/OmpExceptionCapture.h"

using orvane::ckks::OmpExceptionCapture;

namespace {

TEST(OmpExceptionCapture, RethrowsTheFirstFailureAfterTheLoop) {
  OmpExceptionCapture capture;
  std::atomic<int> ran{0};
#pragma omp parallel for
  for (int i = 0; i < 64; ++i) {
    capture.run([&] {
      ++ran;
      if (i % 16 == 5) {
        throw std::invalid_argument("iteration " + std::to_string(i));
      }
    });
  }
  EXPECT_TRUE(capture.failed());
  EXPECT_GE(ran.load(), 1);
  try {
    capture.rethrow();
    FAIL() << "no exception rethrown";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()).rfind("iteration ", 0), 0u);
  }
  EXPECT_FALSE(capture.failed());
  EXPECT_NO_THROW(capture.rethrow());  // cleared
}

TEST(OmpExceptionCapture, DoesNothingWhenNoIterationFails) {
  OmpExceptionCapture capture;
  int sum = 0;
#pragma omp parallel for reduction(+ : sum)
  for (int i = 0; i < 100; ++i) {
    capture.run([&] { sum += i; });
  }
  EXPECT_FALSE(capture.failed());
  EXPECT_NO_THROW(capture.rethrow());
  EXPECT_EQ(sum, 4950);
}

}  // namespace
