#pragma once

#include <vector>

namespace orvane {

class CTile;
class CTileTensor;
class TileTensor;

/// TTConvolution convolves an encrypted image laid out one pixel per tile: a CTileTensor of
/// shape [a/1, b/1, n/s] (n <= s values per pixel in one tile) with filters [c/1, d/1, e/1, *f/s]
/// (one tile per kernel position and filter, f >= n duplicates) and optional biases
/// [1/1, 1/1, e/1, *g/s], by a row and a column stride, without padding. Every output tile is a
/// sum of whole-tile products: no rotation is needed.
///
/// The output is [1/1, H*W*e/1, n/s], H = (a - c) / rowStride + 1 and W = (b - d) / colStride + 1;
/// output tile (i*W + j)*e + k holds output position (i, j) of filter k. It consumes one chain
/// index. Static operations only; CTileTensor::getConvolution reaches getConvolution through the
/// function this library installs at load time.
class TTConvolution
{
public:
  TTConvolution() = delete;

  /// Returns the convolution of image with filters, adding biases when not null. One task per
  /// output tile; the products are accumulated raw, relinearized and rescaled once per tile.
  /// Every check runs before any HE work; a failing tile operation is rethrown after all tasks.
  /// @throws the refusals of validateConvolution.
  static CTileTensor getConvolution(const CTileTensor& image, const TileTensor& filters, const TileTensor* biases,
                                    int strideRows, int strideCols);
  /// Refuses arguments the convolution cannot take, in this order.
  /// @throws std::runtime_error "Tile Tensor must be of shape [a/1,b/1,n/s], where n<=s".
  /// @throws std::invalid_argument "Filters for Tile Tensor of shape [a/1,b/1,n/s] must be of shape
  ///         [c/1,d/1,e/1,*f/s], where f>=n", "Biases for Tile Tensor of shape [a/1,b/1,n/s] with
  ///         filters of shape [c/1,d/1,e/1,*f/s] must be of shape [1/1,1/1,e/1,*g/s], where
  ///         g>=n", "Strides must be positive numbers", "Filters of size <c>x<d> do not fit the
  ///         image of size <a>x<b>", "CTileTensor.get_convolution needs 1 level, but its input is
  ///         at chain index 0: ..." (LevelCheck; not on a context that bootstraps automatically),
  ///         "Filters must have the same chain index as this", "Biases
  ///         must have chain index lower than this by 1" (the chain-index checks are skipped on a
  ///         context that manages chain indexes itself).
  static void validateConvolution(const CTileTensor& image, const TileTensor& filters, const TileTensor* biases,
                                  int strideRows, int strideCols);
  /// Returns the packed output [1/1, T/1, n/s] whose tile t is tiles[t]; dimension 2 has unknown
  /// unused slots when the filters' duplicate count exceeds n.
  static CTileTensor buildConvolutionOutput(const CTileTensor& image, const std::vector<CTile>& tiles,
                                            const TileTensor& filters);
};

} // namespace orvane
