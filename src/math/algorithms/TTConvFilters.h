#pragma once

#include "hebase/utils/Saveable.h"
#include "math/algorithms/TTConvConfig.h"
#include "math/tensor/TensorIterator.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orvane {

class DoubleTensor;
class PTile;
class Tile;
class TileTensor;
class TTInterleavedTileMask;

/// TTConvFilters holds the weights of one interleaved convolution in the layouts its
/// configuration derives: the filters as a tile tensor of layout filterShape (one group of tiles
/// per filter position, each tile holding the weight of its slot's channel and filter repeated
/// over every image position), the biases in the bias layout split for internal strides; each
/// encrypted or plaintext as the configuration says.
///
/// It serves the tile loop of TTConvolutionInterleaved: getMaskedFilterTile hands out, for an
/// input tile and filter position, the filter tile already multiplied by the 0/1 mask that padding
/// and internal strides require (one chain index below the stored tile), encoded on demand when
/// the configuration encodes on the fly, from a cache shared by the loop's threads.
///
/// Saved object "TTConvFilters" (registered loader): the configuration's binary form, then for the
/// filters and for the biases a presence byte and the tile tensor saved whole. Not copyable; held
/// by shared pointer.
class TTConvFilters : public Saveable
{
public:
  /// Number of entries of the on-the-fly tile cache.
  static constexpr int FILTER_CACHE_CAPACITY = 1000;

  /// Copies and finalizes config, then encodes (or encrypts) the plain filters, a 4-D tensor
  /// [filter rows, filter cols, channels, filters], and the plain biases, a 1-D tensor (one per
  /// filter when summing over channels, else one per channel). Null means none.
  /// @throws the errors of TTConvConfig::finalize; assert_error "(plainFilters != nullptr) ==
  ///         config.filterShape.has_value()", "(plainBiases != nullptr) ==
  ///         config.biasShape.has_value()"; std::invalid_argument when filters encoded on the fly
  ///         would be encrypted; std::runtime_error for plain tensors that do not fit the layouts.
  TTConvFilters(const TTConvConfig& config, const DoubleTensor* plainFilters, const DoubleTensor* plainBiases);
  TTConvFilters(const TTConvFilters&) = delete;
  TTConvFilters& operator=(const TTConvFilters&) = delete;
  ~TTConvFilters() override;

  /// Returns the finalized configuration.
  const TTConvConfig& getConfig() const { return config; }
  /// Returns the filter tile tensor, null without filters.
  const std::shared_ptr<TileTensor>& getFilters() const { return filters; }
  /// Returns the bias tile tensor, null without biases.
  const std::shared_ptr<TileTensor>& getBiases() const { return biases; }

  /// Returns plain placed into a zero tensor of shape's original sizes by dimsMapping (source dim
  /// to the list of target dims), encoded or encrypted.
  /// @throws std::runtime_error the size messages of GeneralRemapIteratorTarget::validate.
  std::shared_ptr<TileTensor> encodeMappedConditionalEncrypt(bool encrypt, const TTShape& shape,
                                                             const DoubleTensor& plain,
                                                             const std::vector<std::vector<int>>& dimsMapping,
                                                             int chainIndex, const std::string& lazyLoadFile) const;
  /// Returns values encoded (or encrypted) by shape at chainIndex in the configuration's lazy mode.
  std::shared_ptr<TileTensor> encodeConditionalEncrypt(bool encrypt, const TTShape& shape, const DoubleTensor& values,
                                                       int chainIndex, const std::string& lazyLoadFile) const;
  /// Returns true when every element is 0 (also for an empty vector).
  static bool allZeroes(const std::vector<int>& values);
  /// Multiplies filterTile slot-wise by mask; its chain index drops by one.
  /// @throws std::runtime_error "InterleavedConvolution: sizes of mask (<m>) and filter tile (<n>)
  ///         are different", "Filter must be PTile ot CTile".
  void multiplyFilterWithMask(Tile& filterTile, const std::vector<int>& mask) const;
  /// Returns whether a convolution of inputShape multiplies: masks needed or filters present.
  bool requiresMultiplication(const TTShape& inputShape) const;
  /// Returns the iterator over the filter tiles (or, without filters, the window positions) that
  /// serve the input tile at inputTileIterator: entries 0 and 1 are the filter position, entry
  /// d + 2 the index along input dim d (channel tiles pinned to the input tile's).
  TensorIterator getFiltersExternalIterator(const TensorIterator& inputTileIterator) const;
  /// Returns the filter tile for one contribution, or null (no product needed, or allZero: the
  /// whole mask is 0 and the contribution is skipped). owned tells whether the caller must delete
  /// the tile. With useMask the tile is multiplied by the mask of outputTileIndex for the offsets.
  /// Between initCache and clearCache when encoding on the fly.
  const Tile* getMaskedFilterTile(bool& allZero, bool& owned, int chainIndex, int filterIndex,
                                  const TTInterleavedTileMask& mask, int rowOffset, int colOffset, bool useMask,
                                  int outputTileIndex) const;
  /// Empties the on-the-fly cache and gives it its full size (nothing unless encoding on the fly).
  void initCache() const;
  /// Empties the on-the-fly cache (nothing unless encoding on the fly).
  void clearCache() const;
  /// Wakes the filters (unless encoded on the fly) and the biases.
  void wakeup();
  /// Puts the filters (unless encoded on the fly) and the biases to sleep without saving.
  void sleep();

  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;
  int getContextId() const override;
  void saveImpl(std::ostream& stream) const override;
  /// Reads the configuration and the tile tensors into temporaries, checks them against each
  /// other, then takes them; a refused body leaves the object unchanged.
  /// @throws std::runtime_error "<Buffer|File> holds <the saved kind> where <the TileTensor kind> belongs inside a
  /// saved object: ..." (SaveableHeader::describeUnexpectedPart), "..." for tensors that do not match the
  ///         configuration, and the loading errors of the parts.
  void loadImpl(std::istream& stream) override;
  std::string getClassNameImpl() const override { return "TTConvFilters"; }
  bool allowsStorage() const override { return false; }

private:
  TTConvConfig config;
  int filterCacheCapacity = FILTER_CACHE_CAPACITY;
  mutable std::mutex filterCacheMutex;
  mutable std::vector<std::unique_ptr<PTile>> filterCache;
  std::shared_ptr<TileTensor> filters;
  std::shared_ptr<TileTensor> biases;
  std::vector<int> onesMask;

  static const bool loaderRegistered;

  // The empty object the registered loader fills.
  explicit TTConvFilters(const HeContext& he);
  // loadRegistered is the loader registered under "TTConvFilters".
  static std::shared_ptr<Saveable> loadRegistered(const HeContext& he, const SaveableHeader& header,
                                                  std::istream& stream);
  // isDebugEmpty tells whether the context computes no values.
  bool isDebugEmpty() const;
  // encodeMask returns a new plaintext tile of mask at chainIndex.
  std::unique_ptr<PTile> encodeMask(const std::vector<int>& mask, int chainIndex) const;
  // getOnTheFlyTile is getMaskedFilterTile for filters encoded on the fly.
  const Tile* getOnTheFlyTile(bool& allZero, bool& owned, int filterIndex, const TTInterleavedTileMask& mask,
                              int rowOffset, int colOffset, bool useMask, int outputTileIndex) const;
  // splitBiasShapeAndMapping returns the split bias layout and the mapping of the plain biases.
  TTShape splitBiasShapeAndMapping(std::vector<std::vector<int>>& mapping) const;
};

} // namespace orvane
