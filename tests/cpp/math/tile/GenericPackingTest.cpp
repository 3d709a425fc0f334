/*
 * Checks how generic packing turns a plain array shape, a packing option and an optional batch
 * dimension into tile sizes, and which configurations it refuses. Table rows are copied into a
 * config and passed to getShape with 16 slots, so a new case needs only a new row. The last test
 * covers the chain index, taken either from a requirement or from a ready context.
 */
#include "hebase/HeConfigRequirement.h"
#include "hebase/utils/AssertError.h"
#include "math/tile/GenericPackingUtils.h"
#include "math/tile/TileTensorTestUtils.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace orvane::generic_packing_test {

using test::errorOf;

TEST(GenericPackingTest, ShapesFor16Slots)
{
  struct Case
  {
    std::string name;
    GenericPackingOption option;
    std::optional<int> batchDim;
    std::vector<int> plainShape;
    std::vector<int> tileSizes;
  };
  // The tile sizes in each row multiply to 16, even when the array is smaller: {2, 2} still gets
  // {4, 4}. With SEPARATE_ELEMENTS the batch dimension gets tile size 1, while BATCH_PACKING gives
  // it all 16 slots.
  const std::vector<Case> cases = {
      {"smallest tile first", LOW_SPACE, std::nullopt, {4, 5}, {4, 4}},
      {"a full dimension stops", LOW_SPACE, std::nullopt, {3, 100}, {2, 8}},
      {"full dimensions share by ratio", LOW_SPACE, std::nullopt, {2, 2}, {4, 4}},
      {"trailing ones get no slots", LOW_SPACE, std::nullopt, {10, 1, 1}, {16, 1, 1}},
      {"separate elements", SEPARATE_ELEMENTS, 0, {10, 7}, {1, 16}},
      {"batch packing", BATCH_PACKING, 1, {3, 50}, {1, 16}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GenericPackingConfig config;
    config.option = c.option;
    config.batchDim = c.batchDim;
    const TTShape shape = GenericPackingUtils::getShape(c.plainShape, config, 16);
    EXPECT_EQ(shape.getTileSizes(), c.tileSizes);
    EXPECT_TRUE(shape.areAllDimsIncomplete());
  }
}

TEST(GenericPackingTest, ConfigurationRefusals)
{
  struct Case
  {
    GenericPackingOption option;
    std::optional<int> batchDim;
    std::vector<int> plainShape;
    std::string message;
  };
  // The rows fail for different reasons: no batch dimension, one past the end (a 2-D shape allows
  // 0 and 1), and a 1-D array whose single dimension is the batch, leaving none to pack.
  const std::vector<Case> cases = {
      {SEPARATE_ELEMENTS,
       std::nullopt,
       {4, 5},
       "Generic packing configuration with generic packing option of SEPARATE_ELEMENTS or BATCH_PACKING must "
       "indicate a batch dimension"},
      {BATCH_PACKING,
       2,
       {4, 5},
       "Generic packing configuration indicates a batch dimension of 2 which is not a valid dimension for a tensor "
       "of shape [4,5]"},
      {SEPARATE_ELEMENTS,
       0,
       {4},
       "Cannot generically pack a 1D tensor with generic packing option of SEPARATE_ELEMENTS"},
  };
  for (const Case& c : cases) {
    GenericPackingConfig config;
    config.option = c.option;
    config.batchDim = c.batchDim;
    EXPECT_EQ(errorOf<std::runtime_error>([&] { GenericPackingUtils::getShape(c.plainShape, config, 16); }), c.message);
  }
  GenericPackingConfig anything;
  // Dimension 7 does not exist in a 1-D shape, but the default option does not use a batch
  // dimension, so validation passes.
  anything.batchDim = 7;
  EXPECT_NO_THROW(GenericPackingUtils::validateConfig({4}, anything));
  // An array without dimensions leaves none for the slots: the caller's mistake, said as such.
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { GenericPackingUtils::getShape({}, GenericPackingConfig(), 16); }),
            "dimsToSkip.size() < plainShape.size(): the array to pack has no dimensions (a 0-d array); generic "
            "packing needs at least one");
}

TEST(GenericPackingTest, ChainIndexes)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(16, 5, 40, 10);
  EXPECT_EQ(GenericPackingUtils::getChainIndex(req), 5);
  req.bootstrappable = true;
  EXPECT_THROW(GenericPackingUtils::getChainIndex(req), assert_error);
  BootstrapConfig bs;
  bs.minChainIndexForBootstrapping = 3;
  req.bootstrapConfig = bs;
  // Bootstrapping takes precedence over the requirement's own 5: the result is one above the
  // minimum, 3 + 1 = 4.
  EXPECT_EQ(GenericPackingUtils::getChainIndex(req), 4);
  EXPECT_EQ(GenericPackingUtils::getChainIndex(*test::tileMockup(16, 7)), 7);
}

} // namespace orvane::generic_packing_test
