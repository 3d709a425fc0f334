// The network encoder: image to column against a direct reading of the windows, the input
// count by fit mode, the pass-through layouts, saving and loading, and the refusal of input values
// that cannot be encrypted.

#include "NeuralNetTestUtils.h"
#include "ai/nn/io/NeuralNetIoEncoderImpl.h"
#include "ai/tc/TcTestUtils.h"
#include "ai/tc/nodes/ConvolutionNode.h"
#include "common/AssertText.h"
#include "common/ErrorText.h"
#include "math/tile/TileTensorTestUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace orvane::test {
namespace {

// EncoderProbe sets the fields the network would give its encoder.
class EncoderProbe : public NeuralNetIoEncoderImpl
{
public:
  explicit EncoderProbe(const HeContext& he, bool fit = false, const TTShape& layout = TTShape({4, 4, 1}))
      : NeuralNetIoEncoderImpl(he)
  {
    fitMode = fit;
    HeTensorMetadata first;
    first.ttShape = layout;
    first.ttShape.setOriginalSizes({4, 4, 1});
    inputsHeTensorMetadata = {first};
    if (fit)
      inputsHeTensorMetadata.push_back(HeTensorMetadata());
  }
};

// convNode is a weightless convolution of an image H x W (channels last) with the given geometry.
ConvolutionNode convNode(int H, int W, int kernel, int stride, int filters, int OH, int OW)
{
  ConvolutionNode n;
  n.inputShapes = {freeShape({0, H, W, 1})};
  n.outputShape = freeShape({0, OH, OW, filters});
  n.kernelHeight = n.kernelWidth = kernel;
  n.strideHeight = n.strideWidth = stride;
  n.numFilters = filters;
  return n;
}

// counting returns an image [H, W, C] holding 0, 1, 2, ... in row-major order.
std::shared_ptr<const DoubleTensor> counting(int H, int W, int C)
{
  std::vector<double> vals(static_cast<std::size_t>(H) * W * C);
  for (std::size_t i = 0; i < vals.size(); ++i)
    vals[i] = static_cast<double>(i);
  return std::make_shared<DoubleTensor>(rowMajor({H, W, C}, vals));
}

// windowColumn reads column d of R for channel ch.
std::vector<double> windowColumn(const DoubleTensor& R, int d, int ch = 0)
{
  std::vector<double> res;
  for (int r = 0; r < R.getDimSize(0); ++r)
    res.push_back(R.at(r, d, ch));
  return res;
}

TEST(NeuralNetIoEncoderImplTest, ImageToColumns)
{
  const auto he = tileMockup(16);
  struct Row
  {
    std::string name;
    int H, kernel, stride, filters, OH, channels;
    std::vector<int> shape;
  };
  const std::vector<Row> rows = {
      {"one filter", 4, 2, 2, 1, 2, 1, {4, 4, 1}},
      {"three filters", 4, 2, 2, 3, 2, 1, {4, 12, 1}},
      {"two channels, stride 1", 4, 3, 1, 2, 2, 2, {9, 8, 2}},
      {"a kernel larger than the image", 2, 3, 1, 1, 1, 1, {9, 1, 1}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EncoderProbe encoder(*he);
    encoder.setImageToColDetails(convNode(row.H, row.H, row.kernel, row.stride, row.filters, row.OH, row.OH));
    const auto image = counting(row.H, row.H, row.channels);
    const auto R = encoder.imageToCol(image);
    ASSERT_EQ(R->getShape(), row.shape);
    // Column d: the window at position d / F (row-major), element (i, j) in row i * kernel + j.
    for (int d = 0; d < row.shape[1]; ++d)
      for (int ch = 0; ch < row.channels; ++ch) {
        const int p = d / row.filters;
        const int perRow = row.kernel > row.H ? 0 : (row.H - row.kernel) / row.stride + 1;
        std::vector<double> expected(row.shape[0], 0.0);
        if (perRow > 0)
          for (int i = 0; i < row.kernel; ++i)
            for (int j = 0; j < row.kernel; ++j)
              expected[i * row.kernel + j] =
                  image->at((p / perRow) * row.stride + i, (p % perRow) * row.stride + j, ch);
        EXPECT_EQ(windowColumn(*R, d, ch), expected) << "column " << d << " channel " << ch;
      }
  }
  // The first case spelled out: the four windows of a 4 x 4 image.
  EncoderProbe encoder(*he);
  encoder.setImageToColDetails(convNode(4, 4, 2, 2, 1, 2, 2));
  const auto R = encoder.imageToCol(counting(4, 4, 1));
  EXPECT_EQ(windowColumn(*R, 0), (std::vector<double>{0, 1, 4, 5}));
  EXPECT_EQ(windowColumn(*R, 1), (std::vector<double>{2, 3, 6, 7}));
  EXPECT_EQ(windowColumn(*R, 2), (std::vector<double>{8, 9, 12, 13}));
  EXPECT_EQ(windowColumn(*R, 3), (std::vector<double>{10, 11, 14, 15}));
}

TEST(NeuralNetIoEncoderImplTest, ImageToColumnRefusals)
{
  const auto he = tileMockup(16);
  // A first input packed with tile size 1 in dimensions 0 and 1 takes the image itself.
  EncoderProbe passing(*he, false, TTShape({1, 1, 16}));
  passing.setImageToColDetails(convNode(4, 4, 2, 2, 1, 2, 2));
  const auto image = counting(4, 4, 1);
  EXPECT_EQ(passing.imageToCol(image).get(), image.get());

  EncoderProbe encoder(*he);
  EXPECT_THROW(encoder.imageToCol(image), std::logic_error);
  encoder.setImageToColDetails(convNode(4, 4, 2, 2, 1, 2, 2));
  EXPECT_NE(errorOf<std::runtime_error>([&] { encoder.imageToCol(counting(5, 4, 1)); }).find("Expecting shape"),
            std::string::npos);

  // A stored node whose output holds fewer positions than the image has windows: refused before
  // anything is written (4 windows, 1 position).
  encoder.setImageToColDetails(convNode(4, 4, 2, 2, 1, 1, 1));
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { encoder.imageToCol(image); }),
            "Image-to-column packing: the image has 4 window positions but the convolution's output has "
            "only 1 output positions");
  // A stride of 0 would never leave the window loop.
  encoder.setImageToColDetails(convNode(4, 4, 2, 0, 1, 2, 2));
  EXPECT_THROW(encoder.imageToCol(image), std::invalid_argument);
}

TEST(NeuralNetIoEncoderImplTest, PreprocessCountsInputsByFitMode)
{
  const auto he = tileMockup(16);
  const auto image = counting(4, 4, 1);
  EncoderProbe predict(*he);
  // Without image to column the base's preprocessing passes the input on.
  const auto plain = predict.preprocess({image}, false);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(maxAbsDiff(*plain[0], *image), 0.0);
  EXPECT_EQ(assertConditionOf([&] {
              predict.preprocess({image, image}, false);
            }),
            "originals.size() == (isFitMode() ? 2 : 1)");
  predict.setImageToColDetails(convNode(4, 4, 2, 2, 1, 2, 2));
  EXPECT_EQ(predict.preprocess({image}, false).at(0)->getShape(), (std::vector<int>{4, 4, 1}));

  EncoderProbe fit(*he, true);
  EXPECT_EQ(assertConditionOf([&] { fit.preprocess({image}, false); }), "originals.size() == (isFitMode() ? 2 : 1)");
  EXPECT_EQ(fit.preprocess({image, image}, false).size(), 2u);
  fit.setImageToColDetails(convNode(4, 4, 2, 2, 1, 2, 2));
  EXPECT_EQ(assertConditionOf([&] { fit.preprocess({image, image}, false); }), "tmp.size() == 1");
}

TEST(NeuralNetIoEncoderImplTest, SaveAndLoad)
{
  const auto he = tileMockup(16);
  // Without image to column: the base body and one false byte.
  EncoderProbe off(*he);
  std::ostringstream offBody;
  off.saveImpl(offBody);
  std::ostringstream baseBody;
  off.ModelIoEncoderImpl::saveImpl(baseBody);
  EXPECT_EQ(offBody.str(), baseBody.str() + std::string(1, '\0'));
  std::ostringstream offSaved;
  off.save(offSaved);
  std::istringstream offIn(offSaved.str());
  const auto offLoaded = std::dynamic_pointer_cast<NeuralNetIoEncoderImpl>(Saveable::load(*he, offIn));
  ASSERT_NE(offLoaded, nullptr);
  EXPECT_FALSE(offLoaded->isImageToColEnabled());

  // With it: the loaded encoder makes the same columns.
  EncoderProbe on(*he);
  on.setImageToColDetails(convNode(4, 4, 2, 2, 3, 2, 2));
  std::ostringstream saved;
  on.save(saved);
  std::istringstream in(saved.str());
  const auto loaded = std::dynamic_pointer_cast<NeuralNetIoEncoderImpl>(Saveable::load(*he, in));
  ASSERT_NE(loaded, nullptr);
  ASSERT_TRUE(loaded->isImageToColEnabled());
  const auto image = counting(4, 4, 1);
  EXPECT_EQ(maxAbsDiff(*loaded->imageToCol(image), *on.imageToCol(image)), 0.0);

  // Every truncation of the body is refused and leaves the target as it was.
  std::ostringstream bodyOut;
  on.saveImpl(bodyOut);
  const std::string body = bodyOut.str();
  EncoderProbe target(*he);
  for (std::size_t n = baseBody.str().size(); n < body.size(); ++n) {
    std::istringstream truncated(body.substr(0, n));
    EXPECT_ANY_THROW(target.loadImpl(truncated)) << n;
    EXPECT_FALSE(target.isImageToColEnabled());
  }
}

// The regular and the image-to-column mode of the network, on the mockup and on the empty context, refuses an image
// value that is not finite or reaches 2^10 (the contexts' integer part precision), naming the image, the sample and the
// pixel, also when image to column spreads it over several columns; a value just below passes.
TEST(NeuralNetIoEncoderImplTest, InputValuesThatCannotBeEncryptedAreRefused)
{
  const double inf = std::numeric_limits<double>::infinity();
  const std::string nonFinite =
      ": only finite values can be encrypted; remove or replace the missing and infinite values";
  const std::string beyond = ", whose magnitude reaches the bound 2^10 = 1024 of the context's "
                             "integer_part_precision (10): encrypted, it would decrypt to garbage. Scale the data "
                             "or raise integer_part_precision: standardise the features (with scikit-learn's "
                             "StandardScaler, for example, and fit the model on the features so transformed), or call "
                             "HeRunRequirements.set_integer_part_precision(11) before compile (2^11 = 2048 holds "
                             "every value to encrypt, up to magnitude 1024)";
  struct Row
  {
    double value;
    std::string refusal; // empty: accepted
  };
  const std::vector<Row> rows = {
      {std::nan(""), "nan" + nonFinite},  {inf, "inf" + nonFinite},
      {-inf, "-inf" + nonFinite},         {1024, "1024" + beyond},
      {-1024, "-1024" + beyond},          {std::nextafter(1024.0, 0.0), ""},
      {-std::nextafter(1024.0, 0.0), ""},
  };
  const auto plain = smallChannelsLastCnn();
  const std::vector<std::pair<std::string, std::vector<int>>> modes = {{"regular_5D", {1, 4, 4, 1, 16}},
                                                                       {"conv_image_to_col", {4, 4, 16}}};
  for (const auto& [mode, tiles] : modes) {
    for (const bool empty : {false, true}) {
      SCOPED_TRACE(mode + (empty ? " on the empty context" : " on the mockup"));
      const std::shared_ptr<HeContext> he =
          empty ? std::shared_ptr<HeContext>(tileEmpty(256, 12)) : tileMockup(256, 12);
      NeuralNet net(*he);
      net.encodeEncrypt(*plain, makeNetProfile(*he, {.modeName = mode, .tileSizes = tiles}));
      const ModelIoEncoder encoder(net);
      for (const Row& row : rows) {
        SCOPED_TRACE(row.value);
        auto x = std::make_shared<DoubleTensor>(randomTensor({3, 8, 8, 1}, 5));
        x->at(2, 5, 3, 0) = row.value;
        EncryptedData in(*he);
        const std::string err = errorOf<std::invalid_argument>([&] { encoder.encodeEncrypt(in, {x}); });
        if (row.refusal.empty()) {
          EXPECT_EQ(err, "<no exception>");
        } else {
          EXPECT_EQ(err, "ModelIoEncoder.encode_encrypt: input 0, sample 2, feature [5,3] holds " + row.refusal);
          EXPECT_EQ(in.getNumBatches(), 0u);
        }
      }
    }
  }
}

} // namespace
} // namespace orvane::test
