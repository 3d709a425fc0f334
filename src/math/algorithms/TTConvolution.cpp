/*
 * Convolves an image held one pixel per tile by summing products of whole tiles, so no value ever
 * changes its slot. A convolution call is validated first, its shapes are reduced to plain sizes,
 * each output tile is computed in a parallel loop, and the flat vector of results is then given a
 * shape. The threads share the image, filters and biases for reading, and each iteration writes
 * only its own element of the result vector, so no lock is taken. An output tile's number depends
 * only on its position and filter, whichever thread computes it.
 */
#include "math/algorithms/TTConvolution.h"

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/LevelCheck.h"
#include "hebase/TimerSection.h"
#include "hebase/utils/MathUtils.h"
#include "hebase/utils/MemoryUtils.h"
#include "hebase/utils/OmpParallelFor.h"
#include "math/tile/CTileTensor.h"

#include <stdexcept>
#include <string>

namespace orvane {

namespace {

// CTileTensor::getConvolution lives in the tile core, which may not include this library: it
// calls the function installed here.
const bool ttConvolutionRegistered = CTileTensor::internalRegisterConvolution(&TTConvolution::getConvolution);

// ConvGeometry holds the sizes of one pixel-per-tile convolution.
struct ConvGeometry
{
  // The flat index of an image tile runs over the rows first, so a is also the step from one image
  // column to the next.
  int a, b; // image rows and columns
  int c, d; // kernel rows and columns
  int e;    // filters
  int strideRows, strideCols;
};

// convComputeOutputTile computes output tile out of output position (i, j) and filter k.
void convComputeOutputTile(const CTileTensor& image, const TileTensor& filters, const TileTensor* biases,
                           const ConvGeometry& g, int i, int j, int k, CTile& out)
{
  // One iterator serves the whole kernel: the filter index is set once, the two kernel indices
  // change in the loops, and the last dimension stays at its start.
  TensorIterator fit = filters.getExternalIterator();
  fit.set(2, k);
  for (int fi = 0; fi < g.c; ++fi)
    for (int fj = 0; fj < g.d; ++fj) {
      fit.set(0, fi);
      fit.set(1, fj);
      // With stride 2, output row 3 and kernel row 1 read image row 1 + 2 * 3 = 7; on an image of
      // 10 rows, column 4 then gives flat index 7 + 10 * 4 = 47. No bounds test is needed here,
      // because the output size is chosen so that the last kernel position still ends inside the
      // image.
      const int x = fi + g.strideRows * i;
      const int y = fj + g.strideCols * j;
      // The product needs a CTile of its own: the multiplication works in place, and the same
      // image tile can feed several output tiles on other threads.
      CTile product(image.getTileByFlatIndex(x + g.a * y));
      product.multiplyTileRaw(filters.getTileByFlatIndex(fit.getPos()));
      // out comes in holding nothing but its context, so the first product becomes the sum and the
      // later ones are added to it.
      if (fi == 0 && fj == 0)
        out = std::move(product);
      else
        out.add(product);
    }
  // Waiting until the whole kernel is summed means a 3x3 kernel costs one relinearization and one
  // rescale instead of nine. The bias must come after the rescale, since its chain index is
  // checked against the lowered one.
  out.relinearize();
  out.rescale();
  if (biases != nullptr) {
    TensorIterator bit = biases->getExternalIterator();
    // The bias depends on the filter alone, so all output positions of filter k take the same
    // tile.
    bit.set(2, k);
    out.addTile(biases->getTileByFlatIndex(bit.getPos()));
  }
}

} // namespace

void TTConvolution::validateConvolution(const CTileTensor& image, const TileTensor& filters, const TileTensor* biases,
                                        int strideRows, int strideCols)
{
  const TTShape& is = image.getShape();
  // The number of dimensions is tested before any dimension is read, and the short-circuit keeps a
  // tensor with too few of them from being indexed. An external size below 2 means that a pixel's
  // values fit in one tile: n = 100 with s = 128 passes, n = 200 does not.
  if (!image.getIsPacked() || is.getNumDims() != 3 || is.getDim(0).getTileSize() != 1 ||
      is.getDim(1).getTileSize() != 1 || is.getDim(2).getExternalSize() >= 2)
    throw std::runtime_error("Tile Tensor must be of shape [a/1,b/1,n/s], where n<=s");
  const TTDim& pixel = is.getDim(2);
  const TTShape& fs = filters.getShape();
  // Each weight must be repeated over at least the n used slots, or some values of a pixel would
  // not be multiplied by it. With n = 100, 100 or more duplicates are accepted.
  if (!filters.getIsPacked() || fs.getNumDims() != 4 || fs.getDim(0).getTileSize() != 1 ||
      fs.getDim(1).getTileSize() != 1 || fs.getDim(2).getTileSize() != 1 ||
      fs.getDim(3).getTileSize() != pixel.getTileSize() || fs.getDim(3).getNumDuplicated() < pixel.getOriginalSize())
    throw std::invalid_argument(
        "Filters for Tile Tensor of shape [a/1,b/1,n/s] must be of shape [c/1,d/1,e/1,*f/s], where f>=n");
  if (biases != nullptr) {
    const TTShape& bs = biases->getShape();
    // The filter count must match that of the filters, because the same k indexes both tensors,
    // and the duplicates must again cover all n values.
    if (!biases->getIsPacked() || bs.getNumDims() != 4 || bs.getDim(0).getTileSize() != 1 ||
        bs.getDim(0).getOriginalSize() != 1 || bs.getDim(1).getTileSize() != 1 || bs.getDim(1).getOriginalSize() != 1 ||
        bs.getDim(2).getTileSize() != 1 || bs.getDim(2).getOriginalSize() != fs.getDim(2).getOriginalSize() ||
        bs.getDim(3).getTileSize() != pixel.getTileSize() || bs.getDim(3).getNumDuplicated() < pixel.getOriginalSize())
      throw std::invalid_argument("Biases for Tile Tensor of shape [a/1,b/1,n/s] with filters of shape "
                                  "[c/1,d/1,e/1,*f/s] must be of shape [1/1,1/1,e/1,*g/s], where g>=n");
  }
  if (strideRows < 1 || strideCols < 1)
    throw std::invalid_argument("Strides must be positive numbers");
  const int a = is.getDim(0).getOriginalSize();
  const int b = is.getDim(1).getOriginalSize();
  const int c = fs.getDim(0).getOriginalSize();
  const int d = fs.getDim(1).getOriginalSize();
  // A kernel larger than the image would give no output position, or read outside the image.
  if (c > a || d > b)
    throw std::invalid_argument("Filters of size " + std::to_string(c) + "x" + std::to_string(d) +
                                " do not fit the image of size " + std::to_string(a) + "x" + std::to_string(b));
  const HeContext& he = image.getHeContext();
  // The products consume one level (with automatic bootstrapping they refresh inside).
  if (!he.getAutomaticBootstrapping())
    LevelCheck::require(he, image.getChainIndex(), 1, "CTileTensor.get_convolution");
  if (he.getTraits().getAutomaticallyManagesChainIndices())
    return;
  if (filters.getChainIndex() != image.getChainIndex())
    throw std::invalid_argument("Filters must have the same chain index as this");
  // The biases meet the sum after it has dropped one chain index: an image at 5 takes filters at 5
  // and biases at 4.
  if (biases != nullptr && biases->getChainIndex() != image.getChainIndex() - 1)
    throw std::invalid_argument("Biases must have chain index lower than this by 1");
}

CTileTensor TTConvolution::getConvolution(const CTileTensor& image, const TileTensor& filters, const TileTensor* biases,
                                          int strideRows, int strideCols)
{
  TimerSection timer("TTConvolution::getConvolution");
  validateConvolution(image, filters, biases, strideRows, strideCols);
  const TTShape& is = image.getShape();
  const TTShape& fs = filters.getShape();
  ConvGeometry g{is.getDim(0).getOriginalSize(),
                 is.getDim(1).getOriginalSize(),
                 fs.getDim(0).getOriginalSize(),
                 fs.getDim(1).getOriginalSize(),
                 fs.getDim(2).getOriginalSize(),
                 strideRows,
                 strideCols};
  // For example, 28 image rows, a kernel of 5 and stride 2 give 23 / 2 + 1 = 12 output rows; the
  // last one starts at image row 22 and ends at row 26.
  const int h = MathUtils::getConvolutionOutputSize(g.a, g.c, strideRows, 0, 0);
  const int w = MathUtils::getConvolutionOutputSize(g.b, g.d, strideCols, 0, 0);
  // The vector has its full size before the loop starts, so threads can write to different
  // elements without it ever being reallocated.
  std::vector<CTile> out(static_cast<size_t>(h) * w * g.e, CTile(image.getHeContext()));

  // One iteration per output tile, o = (i * w + j) * e + k, handed out in output order to the
  // next free thread.
  MemoryUtils::requireRunThreads();
  parallelFor(static_cast<int>(out.size()),
              [&](int o) {
                // Inverts the numbering of the output tiles: with w = 4 and e = 3, o = 31 gives k
                // = 1, j = 10 % 4 = 2 and i = 10 / 4 = 2, and back again (2 * 4 + 2) * 3 + 1 = 31.
                const int k = o % g.e;
                const int j = o / g.e % w;
                const int i = o / g.e / w;
                convComputeOutputTile(image, filters, biases, g, i, j, k, out[o]);
              },
              {.schedule = OmpSchedule::DYNAMIC});
  return buildConvolutionOutput(image, out, filters);
}

// Row, column and filter are folded into dimension 1 in the order of the vector, so the tiles must
// arrive already sorted by output number.
CTileTensor TTConvolution::buildConvolutionOutput(const CTileTensor& image, const std::vector<CTile>& tiles,
                                                  const TileTensor& filters)
{
  TimerSection timer("TTConvolution::buildConvolutionOutput");
  const TTDim& pixel = image.getShape().getDim(2);
  const int n = pixel.getOriginalSize();
  const int f = filters.getShape().getDim(3).getNumDuplicated();
  TTShape shape;
  shape.addDim(TTDim(1, 1, 1));
  shape.addDim(TTDim(static_cast<int>(tiles.size()), 1, 1));
  shape.addDim(TTDim(n, pixel.getTileSize(), 1, f > n));
  return CTileTensor::internalCreateFromCTileVector(image.getHeContext(), shape, tiles);
}

} // namespace orvane
