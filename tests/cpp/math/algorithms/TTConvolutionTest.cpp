/*
 * Checks convolution over images that keep each pixel in a tile of its own, the pixel's values
 * lying side by side in the slots. preparePixel turns a PixelCase into encrypted image tiles plus
 * filter and bias tiles, TTConvolution computes on them, and the decrypted result is compared with
 * referencePixel, which rearranges a plain convolution into the same tile order. The remaining
 * tests reuse these helpers to cover refused operands, contexts without chain-index support,
 * errors raised inside tasks, operation counts and a SEAL run. Chain indexes tie the operands
 * together: filters sit level with the image and biases one below, where the rescaled products
 * land.
 */
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/MockupContext.h"
#include "math/algorithms/ConvTestUtils.h"
#include "math/algorithms/TTConvolution.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/PTileTensor.h"
#include "math/tile/TileAlgebraTestUtils.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane::conv_pixel_test {

using namespace orvane::test;

// The layouts of one pixel per tile: image [a/1, b/1, n/s], filters [c/1, d/1, e/1, *f/s],
// biases [1/1, 1/1, e/1, *g/s].
TTShape imageShape(int a, int b, int n, int s)
{
  // Tile size 1 along rows and columns gives every pixel its own tile. With n <= s its values fit
  // in that tile; n = 5 with s = 4 would need two tiles per pixel, which the refusal test relies
  // on.
  TTShape shape({1, 1, s});
  shape.setOriginalSizes({a, b, n});
  return shape;
}

// Builds the layout of filters and, with c = d = 1, of biases too. Each tile holds a single weight
// repeated over f slots, so one slot-wise product scales all values of a pixel and no rotation is
// needed.
TTShape filterShape(int c, int d, int e, int f, int s)
{
  TTShape shape({1, 1, 1, s});
  shape.setOriginalSizes({c, d, e, 1});
  // The original size of this dimension stays 1 and the copies are declared apart from it, so the
  // source tensor needs just one value per weight. For f = 3 and s = 4 the weight fills three
  // slots and leaves the fourth unused.
  shape.getDim(3).setNumDuplicated(f);
  return shape;
}

// PixelCase is one convolution of a 5x5 image of 3 values per pixel (tile size 4) by 3x3 kernels.
struct PixelCase
{
  const char* name;
  // Image rows, image columns, values per pixel and tile size; n must not exceed s.
  int a, b, n, s;
  // Kernel rows, kernel columns, number of filters and copies of each weight; f must be at least
  // n, or some values of a pixel would meet no weight.
  int c, d, e, f;
  int strideRows, strideCols;
  bool bias;
  bool encryptedFilters;
};

// GoogleTest finds this overload by argument-dependent lookup and shows the case name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const PixelCase& k, std::ostream* out) { *out << k.name; }

// PixelRun holds the tensors of one case.
struct PixelRun
{
  DoubleTensor image;   // [a, b, n]
  DoubleTensor filters; // [c, d, e]
  DoubleTensor biases;  // [e]
  std::shared_ptr<CTileTensor> img;
  // Held through the base type so that plain and encrypted filters go through the same call in the
  // tests.
  std::shared_ptr<TileTensor> flt;
  std::shared_ptr<TileTensor> bs;
};

PixelRun preparePixel(const HeContext& he, const PixelCase& k)
{
  PixelRun r;
  r.image = convValues({k.a, k.b, k.n}, 1);
  r.filters = convValues({k.c, k.d, k.e, 1}, 2);
  // Biases are made for every case, even when k.bias is false; the caller decides whether to pass
  // them or a null pointer.
  r.biases = convValues({1, 1, k.e, 1}, 3);
  const int top = he.getTopChainIndex();
  r.img = std::make_shared<CTileTensor>(algEncrypt(he, imageShape(k.a, k.b, k.n, k.s), r.image, top));
  if (k.encryptedFilters)
    r.flt = std::make_shared<CTileTensor>(algEncrypt(he, filterShape(k.c, k.d, k.e, k.f, k.s), r.filters, top));
  else
    r.flt = std::make_shared<PTileTensor>(algEncode(he, filterShape(k.c, k.d, k.e, k.f, k.s), r.filters, top));
  // Biases are added after the product has been rescaled, so they are encoded one chain index
  // below the image and filters. They carry n copies, the smallest number that reaches every value
  // of a pixel.
  r.bs = std::make_shared<PTileTensor>(algEncode(he, filterShape(1, 1, k.e, k.n, k.s), r.biases, top - 1));
  return r;
}

// referencePixel returns the expected output [1, H*W*e, n]: tile (i*W + j)*e + k holds output
// (i, j) of filter k for every value of the pixel (the plain convolution of an image with one
// channel and a batch of n).
DoubleTensor referencePixel(const PixelCase& k, const PixelRun& r)
{
  DoubleTensor img = r.image;
  // The n values of a pixel become the batch dimension, because the same kernel applies to each of
  // them independently; the channel dimension is 1.
  img.reshape({k.a, k.b, 1, k.n});
  DoubleTensor flt = r.filters;
  flt.reshape({k.c, k.d, 1, k.e});
  std::optional<DoubleTensor> bias;
  if (k.bias)
    bias = r.biases;
  const DoubleTensor res = convReference(img, flt, bias, k.strideRows, k.strideCols, Padding2d(), true);
  const int h = res.getDimSize(0);
  const int w = res.getDimSize(1);
  // Flattens row, column and filter into one tile index with the filter running fastest. With h =
  // 2, w = 3 and e = 2 there are 12 tiles, and output (1, 2) of filter 1 lands in tile (1 * 3 + 2)
  // * 2 + 1 = 11.
  DoubleTensor out({1, h * w * k.e, k.n});
  for (int i = 0; i < h; ++i)
    for (int j = 0; j < w; ++j)
      for (int f = 0; f < k.e; ++f)
        for (int v = 0; v < k.n; ++v)
          out.at(0, (i * w + j) * k.e + f, v) = res.at(i, j, f, v);
  return out;
}

// Other tests pick entries by position, so keep the order when adding cases. Entry 2 must keep
// strides 2 and 1, which some of them pass as literals, and the messages expected by the refusal
// test depend on the sizes in entry 0.
const std::vector<PixelCase> pixelCases = {
    {"stride1", 5, 5, 3, 4, 3, 3, 2, 3, 1, 1, false, false},
    {"stride2", 5, 5, 3, 4, 3, 3, 2, 3, 2, 2, false, false},
    {"strides_differ_with_biases", 5, 5, 3, 4, 3, 3, 2, 3, 2, 1, true, false},
    {"more_duplicates_than_values", 5, 5, 3, 4, 3, 3, 2, 4, 1, 1, true, false},
    {"encrypted_filters", 5, 5, 3, 4, 3, 3, 2, 3, 1, 2, true, true},
    {"kernel_as_large_as_the_image", 3, 4, 2, 2, 3, 4, 1, 2, 1, 1, false, false},
};

class PixelConvolutionTest : public testing::TestWithParam<PixelCase>
{};

TEST_P(PixelConvolutionTest, MatchesPlainConvolution)
{
  const PixelCase& k = GetParam();
  // A tile of shape [1, 1, s] takes exactly s slots, so the context is created with that slot
  // count.
  auto he = tileMockup(k.s, 4);
  const PixelRun r = preparePixel(*he, k);
  const CTileTensor out =
      TTConvolution::getConvolution(*r.img, *r.flt, k.bias ? r.bs.get() : nullptr, k.strideRows, k.strideCols);
  const DoubleTensor expected = referencePixel(k, r);
  EXPECT_LT(tensorMaxDiff(algDecrypt(out), expected), 1e-9);
  // [1/1, T/1, n/s], unknown unused slots exactly when f > n; one level.
  const TTShape& s = out.getShape();
  ASSERT_EQ(s.getNumDims(), 3);
  EXPECT_EQ(s.getDim(0), TTDim(1, 1));
  EXPECT_EQ(s.getDim(1), TTDim(expected.getDimSize(1), 1));
  // With f = 4 and n = 3 the fourth slot of the image is multiplied by a real weight, so its
  // content can no longer be promised to be zero. With f = n the filter is zero there and the
  // product stays zero.
  EXPECT_EQ(s.getDim(2), TTDim(k.n, k.s, 1, k.f > k.n));
  EXPECT_EQ(out.getChainIndex(), he->getTopChainIndex() - 1);
}

// The case name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, PixelConvolutionTest, testing::ValuesIn(pixelCases),
                         [](const testing::TestParamInfo<PixelCase>& info) { return std::string(info.param.name); });

TEST(TTConvolutionTest, ReachedFromCTileTensor)
{
  auto he = tileMockup(4, 4);
  const PixelCase& k = pixelCases[2];
  PixelCase enc = k;
  enc.encryptedFilters = true;
  const PixelRun r = preparePixel(*he, enc);
  // The biases in PixelRun are plaintext, so an encrypted set is made here to exercise the member
  // function with both operands encrypted.
  const CTileTensor biases = algEncrypt(*he, filterShape(1, 1, k.e, k.n, k.s), r.biases, he->getTopChainIndex() - 1);
  // The reference cast throws std::bad_cast unless the filters were encrypted, hence the flag set
  // on the copied case above.
  const CTileTensor out = r.img->getConvolution(dynamic_cast<const CTileTensor&>(*r.flt), &biases, 2, 1);
  EXPECT_LT(tensorMaxDiff(algDecrypt(out), referencePixel(enc, r)), 1e-9);
}

TEST(TTConvolutionTest, Refusals)
{
  auto he = std::dynamic_pointer_cast<MockupContext>(tileMockup(4, 4));
  const PixelCase base = pixelCases[0];
  const PixelRun r = preparePixel(*he, base);
  const int top = he->getTopChainIndex();
  // Every slot value is 1.0 because these operands are meant to be rejected on layout or chain
  // index alone.
  const auto imageOf = [&](const TTShape& s) { return algEncrypt(*he, s, 1.0, top); };
  const auto plainOf = [&](const TTShape& s, int ci = -1) { return algEncode(*he, s, 1.0, ci < 0 ? top : ci); };
  const TTShape twoTiles = imageShape(5, 5, 5, 4); // n = 5 > s = 4
  // The tile still has 2 * 1 * 2 = 4 slots, so it fits the context and only the row tile size
  // breaks the required layout.
  TTShape wideTile({2, 1, 2});
  wideTile.setOriginalSizes({5, 5, 2});
  // Again 4 slots, but two filters now share a tile, where the algorithm needs a separate tile for
  // each one.
  TTShape filterTiles({1, 1, 2, 2});
  filterTiles.setOriginalSizes({3, 3, 2, 1});
  filterTiles.getDim(3).setNumDuplicated(2);
  const CTileTensor unpacked(*he);
  const CTileTensor imgTwoTiles = imageOf(twoTiles);
  const CTileTensor imgWideTile = imageOf(wideTile);
  const PTileTensor fewDuplicates = plainOf(filterShape(3, 3, 2, 2, 4));
  const PTileTensor otherTileSize = plainOf(filterTiles);
  const PTileTensor biasWrongCount = plainOf(filterShape(1, 1, 3, 3, 4), top - 1);
  const PTileTensor biasFewDuplicates = plainOf(filterShape(1, 1, 2, 2, 4), top - 1);
  // The shape is right for two filters and three values; only the chain index, level with the
  // image instead of one below, is wrong.
  const PTileTensor biasSameChainIndex = plainOf(filterShape(1, 1, 2, 3, 4));
  const PTileTensor filtersBelow = plainOf(filterShape(3, 3, 2, 3, 4), top - 1);
  const PTileTensor wideKernel = plainOf(filterShape(3, 6, 2, 3, 4));
  const PTileTensor tallKernel = plainOf(filterShape(6, 3, 2, 3, 4));
  struct Case
  {
    const char* name;
    std::function<void()> run;
    const char* message;
  };
  const CTileTensor& img = *r.img;
  const TileTensor& flt = *r.flt;
  const std::vector<Case> cases = {
      {"image not packed", [&] { TTConvolution::getConvolution(unpacked, flt, nullptr, 1, 1); },
       "Tile Tensor must be of shape [a/1,b/1,n/s], where n<=s"},
      {"values over two tiles", [&] { TTConvolution::getConvolution(imgTwoTiles, flt, nullptr, 1, 1); },
       "Tile Tensor must be of shape [a/1,b/1,n/s], where n<=s"},
      {"rows of tile size 2", [&] { TTConvolution::getConvolution(imgWideTile, flt, nullptr, 1, 1); },
       "Tile Tensor must be of shape [a/1,b/1,n/s], where n<=s"},
      {"filters with fewer duplicates", [&] { TTConvolution::getConvolution(img, fewDuplicates, nullptr, 1, 1); },
       "Filters for Tile Tensor of shape [a/1,b/1,n/s] must be of shape [c/1,d/1,e/1,*f/s], where f>=n"},
      {"filters spread over a tile", [&] { TTConvolution::getConvolution(img, otherTileSize, nullptr, 1, 1); },
       "Filters for Tile Tensor of shape [a/1,b/1,n/s] must be of shape [c/1,d/1,e/1,*f/s], where f>=n"},
      {"biases for 3 filters", [&] { TTConvolution::getConvolution(img, flt, &biasWrongCount, 1, 1); },
       "Biases for Tile Tensor of shape [a/1,b/1,n/s] with filters of shape [c/1,d/1,e/1,*f/s] must be of shape "
       "[1/1,1/1,e/1,*g/s], where g>=n"},
      {"biases with fewer duplicates", [&] { TTConvolution::getConvolution(img, flt, &biasFewDuplicates, 1, 1); },
       "Biases for Tile Tensor of shape [a/1,b/1,n/s] with filters of shape [c/1,d/1,e/1,*f/s] must be of shape "
       "[1/1,1/1,e/1,*g/s], where g>=n"},
      {"stride 0", [&] { TTConvolution::getConvolution(img, flt, nullptr, 0, 1); }, "Strides must be positive numbers"},
      {"negative stride", [&] { TTConvolution::getConvolution(img, flt, nullptr, 1, -2); },
       "Strides must be positive numbers"},
      {"kernel wider than the image", [&] { TTConvolution::getConvolution(img, wideKernel, nullptr, 1, 1); },
       "Filters of size 3x6 do not fit the image of size 5x5"},
      {"kernel taller than the image", [&] { TTConvolution::getConvolution(img, tallKernel, nullptr, 1, 1); },
       "Filters of size 6x3 do not fit the image of size 5x5"},
      {"filters below the image", [&] { TTConvolution::getConvolution(img, filtersBelow, nullptr, 1, 1); },
       "Filters must have the same chain index as this"},
      {"biases at the image's chain index", [&] { TTConvolution::getConvolution(img, flt, &biasSameChainIndex, 1, 1); },
       "Biases must have chain index lower than this by 1"},
  };
  // Tracking starts after the operands are built, so the zero count checked below concerns the
  // refused calls alone.
  he->startOperationCountTrack();
  for (const Case& c : cases)
    EXPECT_EQ(errorOf<std::exception>(c.run), c.message) << c.name;
  // Nothing was computed before the refusals.
  EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::MULTIPLY_PLAIN_RAW), 0);
  // A diagonalized image is refused by CTileTensor::getConvolution.
  TTShape diag({2, 2});
  // The image argument stands in for the filters below, since the diagonal layout is refused
  // whatever they contain.
  diag.setOriginalSizes({2, 2});
  diag.setDiagonalized(true);
  const CTileTensor d(*he, diag);
  EXPECT_EQ(shapeErrorText([&] { d.getConvolution(img, nullptr, 1, 1); }),
            "This convolution method currently doesn't work with a diagonal shape");
}

TEST(TTConvolutionTest, ContextsManagingChainIndexesAcceptAnyChainIndex)
{
  auto he = std::dynamic_pointer_cast<MockupContext>(tileMockup(4, 4));
  // Switched off before any tensor is made, so that preparation and convolution run under the same
  // setting.
  he->setSupportsChainIndices(false);
  const PixelCase& k = pixelCases[2];
  const PixelRun r = preparePixel(*he, k);
  // Filters at chain index 1 are not level with the image, a mismatch that the refusal test shows
  // is rejected when the context supports chain indexes.
  const PTileTensor filters = algEncode(*he, filterShape(k.c, k.d, k.e, k.f, k.s), r.filters, 1);
  const PTileTensor biases = algEncode(*he, filterShape(1, 1, k.e, k.n, k.s), r.biases, 3);
  const CTileTensor out = TTConvolution::getConvolution(*r.img, filters, &biases, 2, 1);
  EXPECT_LT(tensorMaxDiff(algDecrypt(out), referencePixel(k, r)), 1e-9);
}

TEST(TTConvolutionTest, FailingTaskIsRethrown)
{
  // Filters of another context pass every check and fail inside the tasks: the first failure
  // reaches the caller after all tasks ended.
  auto he = tileMockup(4, 4);
  auto other = tileMockup(4, 4);
  const PixelCase& k = pixelCases[0];
  const PixelRun r = preparePixel(*he, k);
  // Built from the same case, so shapes and chain indexes match those of the image and only the
  // context object differs.
  const PixelRun foreign = preparePixel(*other, k);
  EXPECT_EQ(errorOf<std::invalid_argument>(
                [&] { TTConvolution::getConvolution(*r.img, *foreign.flt, nullptr, k.strideRows, k.strideCols); }),
            "operand belongs to another context: make both with the same HeContext object (encrypt or encode the one "
            "with the context of the other)");
}

TEST(TTConvolutionTest, EmptyContextCounts)
{
  // H * W * e * c * d products, no rotation, one relinearize and rescale per output tile.
  const PixelCase k{"", 5, 5, 3, 4, 3, 3, 2, 3, 2, 1, true, false};
  auto he = tileEmpty(4, 4);
  const PixelRun r = preparePixel(*he, k);
  // Starting here leaves the encryption and encoding done by preparePixel out of the counts.
  he->startOperationCountTrack();
  const CTileTensor out = TTConvolution::getConvolution(*r.img, *r.flt, r.bs.get(), k.strideRows, k.strideCols);
  // A 3x3 kernel on a 5x5 image with strides 2 and 1 gives (5 - 3) / 2 + 1 = 2 rows and (5 - 3) /
  // 1 + 1 = 3 columns. Two filters make 12 output tiles, and 9 products each make 108
  // multiplications.
  const int h = 2;
  const int w = 3;
  EXPECT_EQ(out.getNumUsedTiles(), h * w * k.e);
  EXPECT_EQ(convOps(*he, RunStats::MULTIPLY_PLAIN_RAW), h * w * k.e * k.c * k.d);
  EXPECT_EQ(convOps(*he, RunStats::ROTATE), 0);
  EXPECT_EQ(convOps(*he, RunStats::RELINEARIZE), h * w * k.e);
  // Twelve rescales against 108 products means the products of an output tile are summed first and
  // rescaled once.
  EXPECT_EQ(convOps(*he, RunStats::RESCALE_RAW), h * w * k.e);
  EXPECT_EQ(convOps(*he, RunStats::ADD_PLAIN_RAW), h * w * k.e); // the biases
  EXPECT_EQ(out.getChainIndex(), he->getTopChainIndex() - 1);
}

TEST(TTConvolutionTest, SealWithinTolerance)
{
  auto he = tileSeal(4, 2);
  const PixelCase& k = pixelCases[2];
  const PixelRun r = preparePixel(*he, k);
  const CTileTensor out = TTConvolution::getConvolution(*r.img, *r.flt, r.bs.get(), k.strideRows, k.strideCols);
  // The tolerance is looser than the 1e-9 used with the mockup because real CKKS arithmetic adds
  // encryption and rounding noise.
  EXPECT_LT(tensorMaxDiff(algDecrypt(out), referencePixel(k, r)), 1e-4);
}

} // namespace orvane::conv_pixel_test
