#pragma once

#include "math/tile/TTShape.h"

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

namespace orvane {

class HeContext;
class HeConfigRequirement;

/// GenericPackingOption is how a tensor is packed without a layout chosen by the caller.
enum GenericPackingOption : int32_t
{
  /// The slots are shared out by doubling tile sizes over the dimensions.
  LOW_SPACE = 0,
  /// As LOW_SPACE, but the batch dimension keeps tile size 1 (each element in tiles of its own).
  SEPARATE_ELEMENTS = 1,
  /// The batch dimension alone gets all the slots.
  BATCH_PACKING = 2,
};

/// GenericPackingConfig says how to pack a tensor generically: the option and, for
/// SEPARATE_ELEMENTS and BATCH_PACKING, the batch dimension. A plain value.
struct GenericPackingConfig
{
  GenericPackingOption option = LOW_SPACE;
  std::optional<int> batchDim;
};

/// GenericPackingUtils chooses a tile-tensor shape for a plain tensor from its sizes, a
/// GenericPackingConfig and the slot count, and the chain index at which such data is encrypted.
class GenericPackingUtils
{
public:
  /// Returns the chain index of generically packed data on the context.
  /// @throws assert_error "he.isInitialized()"; as getChainIndex(req).
  static int getChainIndex(const HeContext& he);
  /// Returns the multiplication depth, or for a bootstrappable requirement its bootstrap
  /// configuration's minimal chain index for bootstrapping plus one.
  /// @throws assert_error "req.bootstrapConfig.has_value()".
  static int getChainIndex(const HeConfigRequirement& req);

  /// Refuses a configuration that does not fit the shape.
  /// @throws std::runtime_error "Generic packing configuration with generic packing option of
  ///         SEPARATE_ELEMENTS or BATCH_PACKING must indicate a batch dimension", "Generic packing
  ///         configuration indicates a batch dimension of <d> which is not a valid dimension for a
  ///         tensor of shape [..]", "Cannot generically pack a 1D tensor with generic packing option
  ///         of SEPARATE_ELEMENTS".
  static void validateConfig(const std::vector<int>& plainShape, const GenericPackingConfig& config);

  /// Returns the shape (tile sizes only, original sizes incomplete) for plainShape and numSlots.
  /// @throws std::invalid_argument "dimsToSkip.size() < plainShape.size(): ..." for a plainShape
  ///         without dimensions; as validateConfig.
  static TTShape getShape(const std::vector<int>& plainShape, const GenericPackingConfig& config, int numSlots);

  /// Returns, among the dimensions not skipped whose tile size can double within the dimension's
  /// size, the one with the smallest tile size (the lowest on ties); -1 when none.
  static int getSmallestTileDimThatCanBeDoubled(const std::vector<int>& plainShape, const std::vector<int>& tileSizes,
                                                const std::set<int>& dimsToSkip);
  /// Returns, among the dimensions not skipped, the one with the largest ratio of size to tile
  /// size (the lowest on ties); -1 when none.
  static int getHighestExternalSizeDim(const std::vector<int>& plainShape, const std::vector<int>& tileSizes,
                                       const std::set<int>& dimsToSkip);
};

} // namespace orvane
