/*
 * Checks how failures travel through three helpers: assertion macros that turn a false condition
 * into an exception naming its source position, a capture object that carries an exception out of
 * an OpenMP loop, and a wrapper that puts a step name before a failure's message. The capture
 * tests follow one order: each iteration's work goes through run, and rethrow comes after the
 * loop, because an exception must not leave a parallel region.
 */
#include "TestHelpers.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/NestedFailure.h"
#include "hebase/utils/OmpExceptionCapture.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <vector>

using namespace orvane;
using namespace orvane::test;

namespace {

void checkPositive(int x) { always_assert(x > 0); }
void checkPositiveMsg(int x) { always_assert_msg(x > 0, "x=" + std::to_string(x)); }

TEST(AssertError, MessageNamesFileLineFunctionAndCondition)
{
  EXPECT_EQ(thrownMessage<assert_error>([] { always_assert_fail("a == b", "dir/F.cpp", 12, "fn"); }),
            "dir/F.cpp:12: fn: Assertion failed: a == b");
  EXPECT_EQ(thrownMessage<assert_error>([] { always_assert_fail("a == b", "dir/F.cpp", 12, "fn", "extra"); }),
            "dir/F.cpp:12: fn: Assertion failed: a == b extra");
}

TEST(AssertError, MacroReportsOurSourceAndIsARuntimeError)
{
  EXPECT_NO_THROW(checkPositive(1));
  const std::string msg = thrownMessage<std::runtime_error>([] { checkPositive(0); });
  EXPECT_NE(msg.find("AssertAndOmpTest.cpp:"), std::string::npos);
  EXPECT_NE(msg.find(": checkPositive: Assertion failed: x > 0"), std::string::npos);
  EXPECT_NE(thrownMessage<assert_error>([] { checkPositiveMsg(-3); }).find("Assertion failed: x > 0 x=-3"),
            std::string::npos);
}

TEST(AssertError, SourceFileIsCutBelowSrc)
{
  // static_assert makes the compiler evaluate the path cut, so assertSourceFile must stay
  // constexpr.
  static_assert(std::string_view(detail::assertSourceFile("/a/src/hebase/utils/X.cpp")) == "hebase/utils/X.cpp");
  static_assert(std::string_view(detail::assertSourceFile("X.cpp")) == "X.cpp");
}

TEST(OmpExceptionCapture, FirstExceptionIsRethrownAfterTheLoopAndNothingIsCommitted)
{
  const int n = 1000;
  std::vector<int> committed(n, 0);
  std::vector<int> tmp(n, 0);
  auto run = [&] {
    OmpExceptionCapture cap;
#pragma omp parallel for
    for (int i = 0; i < n; ++i)
      cap.run([&] {
        if (i == 500)
          throw std::invalid_argument("bad element 500");
        tmp[i] = i;
      });
    cap.rethrow();
    // Reached only if rethrow throws nothing, so the failure at element 500 leaves committed all
    // zero even though other iterations may have filled tmp.
    committed = tmp;
  };
  EXPECT_EQ(thrownMessage<std::invalid_argument>(run), "bad element 500");
  EXPECT_EQ(committed, std::vector<int>(n, 0));
}

TEST(OmpExceptionCapture, NoExceptionMeansNoRethrow)
{
  OmpExceptionCapture cap;
  int sum = 0;
#pragma omp parallel for reduction(+ : sum)
  for (int i = 0; i < 100; ++i)
    cap.run([&] { sum += i; });
  EXPECT_FALSE(cap.hasException());
  EXPECT_NO_THROW(cap.rethrow());
  // 0 + 1 + ... + 99 = 99 * 100 / 2 = 4950, so a skipped iteration other than 0 would show.
  EXPECT_EQ(sum, 4950);
}

TEST(OmpExceptionCapture, NonStandardExceptionsAreCapturedToo)
{
  OmpExceptionCapture cap;
#pragma omp parallel for
  for (int i = 0; i < 8; ++i)
    cap.run([] { throw 42; });
  EXPECT_TRUE(cap.hasException());
  EXPECT_THROW(cap.rethrow(), int);
  EXPECT_NO_THROW(cap.rethrow()); // the captured exception is rethrown once
}

} // namespace

TEST(NestedFailure, PrefixesAFailureButLetsOutOfMemoryThrough)
{
  try {
    // invalid_argument is a logic_error, so the handler below is reached only if the wrapper
    // changes the exception's type as well as its text.
    runWithNestedFailure("step 2", [] { throw std::invalid_argument("bad value"); });
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "step 2: bad value");
  }
  EXPECT_THROW(runWithNestedFailure("step 2", [] { throw std::bad_alloc(); }), std::bad_alloc);
}
