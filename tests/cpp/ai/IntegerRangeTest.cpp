// What a context holds at a chain index, and the precision advice that names only precisions a
// profile at the context's security level can have.
#include "TestModels.h"
#include "ai/io/IntegerRange.h"
#include "hebase/BootstrapConfig.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace orvane::test {
namespace {

TEST(IntegerRangeTest, RoomPerChainIndex)
{
  // p = 10, f = 40: 2^9 at chain index 0, 2^49 one level up; below 0 as at 0.
  const auto he = testMockup(16, 4);
  EXPECT_EQ(IntegerRange::getRoom(*he, 0), 512);
  EXPECT_EQ(IntegerRange::getRoom(*he, -3), 512);
  EXPECT_EQ(IntegerRange::getRoom(*he, 1), std::ldexp(1.0, 49));
  // Worded as the other range refusals (k-means): the figure, then what sets it and how to raise it;
  // it read "2^(p - 1) = 512, the largest magnitude ... (integer_part_precision p = 10)".
  EXPECT_EQ(IntegerRange::describeRoom(*he, 0),
            "512, the largest value the context holds at chain index 0 (integer_part_precision 10 sets it; each 1 "
            "added to integer_part_precision doubles it)");
  EXPECT_EQ(IntegerRange::describeRoom(*he, 1),
            "5.6295e+14, the largest value the context holds at chain index 1 (integer_part_precision 10 and "
            "fractional_part_precision 40 set it; each 1 added to integer_part_precision doubles it)");
  // A context that bootstraps automatically never goes below its minimum chain index (2 here).
  HeConfigRequirement req = HeConfigRequirement::insecure(16, 12, 40, 10);
  req.bootstrappable = true;
  req.automaticBootstrapping = true;
  BootstrapConfig bs;
  bs.targetChainIndex = 12;
  bs.minChainIndexForBootstrapping = 2;
  req.bootstrapConfig = bs;
  const auto bootstrapping = HeContext::create("Mockup_Mockup", req);
  EXPECT_EQ(IntegerRange::getLowestChainIndex(*bootstrapping, -5), 2);
  EXPECT_EQ(IntegerRange::getRoom(*bootstrapping, 0), IntegerRange::getRoom(*bootstrapping, 2));

  // The precision that holds a value: 2^(p - 1) above it, never below the context's own.
  EXPECT_EQ(IntegerRange::getPrecisionHolding(*he, 511), 10);
  EXPECT_EQ(IntegerRange::getPrecisionHolding(*he, 512), 11);
  EXPECT_EQ(IntegerRange::getPrecisionHolding(*he, 1138), 12);
  EXPECT_DOUBLE_EQ(IntegerRange::roundDownFactor(0.0316), 0.03);
  EXPECT_DOUBLE_EQ(IntegerRange::roundDownFactor(0.5), 0.4);
}

TEST(IntegerRangeTest, PrecisionAdviceNamesOnlyWhatAProfileHas)
{
  // At 128-bit, with the 36 fractional bits run requirements start from, a prime holds 60 bits:
  // at most 24 integer ones. The advice names 24, and beyond says that no profile has it.
  const auto he = HeContext::create("SEAL_CKKS", HeConfigRequirement(4096, 1, 40, 10));
  EXPECT_TRUE(IntegerRange::isPrecisionAvailable(*he, 24));
  EXPECT_FALSE(IntegerRange::isPrecisionAvailable(*he, 25));
  EXPECT_EQ(IntegerRange::describePrecisionAdvice(*he, 24), ", or raise integer_part_precision to 24");
  EXPECT_EQ(IntegerRange::describePrecisionAdvice(*he, 27),
            "; raising integer_part_precision would not do: no profile at 128-bit security has the 27 bits that "
            "would hold it");
  // A context of fewer fractional bits keeps its own: 30 of them leave 30 integer ones.
  const auto insecure = HeContext::create("SEAL_CKKS", HeConfigRequirement::insecure(16, 2, 30, 10));
  EXPECT_TRUE(IntegerRange::isPrecisionAvailable(*insecure, 30));
  EXPECT_FALSE(IntegerRange::isPrecisionAvailable(*insecure, 31));
}

} // namespace
} // namespace orvane::test
