#pragma once

#include "math/algorithms/TTConvConfig.h"
#include "math/tile/TTShape.h"

#include <memory>
#include <mutex>

namespace orvane {

class CTile;
class CTileRotationCache;
class CTileTensor;
class HeContext;
class Tile;
class TTConvFilters;

/// TTConvolutionInterleaved convolves (or, for pooling, window-sums) an encrypted image whose row
/// and column dims are interleaved: along an interleaved dim of external size E, logical index x
/// lies in tile x mod E at in-tile position floor(x / E), so one rotation of a whole input tile
/// moves all its elements by the same number of logical steps. For every input tile and filter
/// position the tile is rotated (served by a rotation cache per input tile), multiplied by the
/// (possibly masked) filter tile and added into exactly one output tile; the products stay raw
/// and the output is relinearized and rescaled once, only when the filters multiply. Channels are
/// then summed, the layout split for internal strides, and the biases added.
///
/// One object per layer input and filters (which must outlive it); getConvolution is called once.
/// The input tiles run in parallel; each output tile is written under a mutex of its own.
class TTConvolutionInterleaved
{
public:
  /// ImageDimRunInfo is the state of one image axis for the current input tile.
  struct ImageDimRunInfo
  {
    /// The axis's configuration.
    const TTConvConfig::ImageDimInfo& info;
    /// External index of the input tile along the axis.
    int inputIndex = 0;
    /// Filter position along the axis minus the padding before it.
    int filterOffset = 0;
    /// External index along the axis of the output tile that receives the contribution.
    int outputIndex = 0;
    /// Logical steps by which the input tile is rotated along the axis.
    int rotation = 0;
  };

  /// Prepares the convolution of input with filters: the output layout is computed now.
  /// @throws the shape errors of TTConvConfig::computeOutputDimensions.
  TTConvolutionInterleaved(std::shared_ptr<const CTileTensor> input, const TTConvFilters& filters);
  ~TTConvolutionInterleaved();
  TTConvolutionInterleaved(const TTConvolutionInterleaved&) = delete;
  TTConvolutionInterleaved& operator=(const TTConvolutionInterleaved&) = delete;

  /// Returns the convolution. The caller's input is never changed; a failing tile operation is
  /// rethrown after the tile loop, and nothing is returned then.
  /// @throws the refusals of checkAndValidateChainIndexes.
  CTileTensor getConvolution();
  /// Bootstraps a copy of the input when automatic bootstrapping is on, the input sits at the
  /// bootstrap floor and the filters multiply; then, unless the context manages chain indexes
  /// itself or there are no filters, checks the filters' chain index: the input's plus one when
  /// masks are needed, the input's otherwise.
  /// @throws std::invalid_argument (reported on the input's shape) "Interleaved convolution:
  ///         padding ... requires masks, but filter.chainIndex != input.chainIndex+1, where ...",
  ///         "Interleaved convolution: filter.chainIndex != input.chainIndex, where padding=...
  ///         does not require masks".
  void checkAndValidateChainIndexes();
  /// Returns whether the current input tile and filter position contribute along axis (0 rows,
  /// 1 columns); on true run holds the output index and the rotation.
  bool findOutputIndexAndInputRotation(int axis, ImageDimRunInfo& run) const;
  /// Adds one contribution, the input tile rotated by rotation slots times filterTile (when
  /// given), into outputTile. The contribution is computed outside the lock; under outputTile's
  /// mutex it only becomes the tile (the first one) or is added raw.
  void addContributionToOutputTile(CTile& outputTile, std::mutex& mutex, CTileRotationCache& cache,
                                   const Tile* filterTile, int rotation) const;

private:
  const HeContext& he;
  std::shared_ptr<const CTileTensor> input;
  const TTConvFilters& filters;
  TTConvConfig config;
  TTShape outputShape;
};

} // namespace orvane
