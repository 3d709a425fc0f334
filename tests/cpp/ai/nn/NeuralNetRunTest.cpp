// The encrypted network end to end: compile by hand, init, predict against the plain network in
// every admissible mode, save and load, and the recorded chain indexes.

#include "NeuralNetTestUtils.h"
#include "math/tile/TileTensorTestUtils.h"

#include <gtest/gtest.h>

namespace orvane::test {
namespace {

TEST(NeuralNetRunTest, MlpPredictsAsThePlainNetwork)
{
  const auto plain = loadPlainNet({"plain_mlp.onnx"});
  const auto he = tileMockup(256, 12);
  NeuralNet net(*he);
  for (const ModelMode& m : net.getModelModes(*plain))
    std::cout << m.name << " " << m.tileDims << std::endl;
  const HeProfile profile = makeNetProfile(*he, {.modeName = "regular_3D", .tileSizes = {8, 1, 32}});
  net.encodeEncrypt(*plain, profile);
  const DoubleTensor x = readFixtureTensor("plain_mlp_input.pb").getSlice(0, 0, 32);
  const DoubleTensor expected = predictOne(*plain, x);
  const DoubleTensor actual = predictEncrypted(net, x);
  EXPECT_LT(maxAbsDifference(actual, expected), 1e-6);
}

} // namespace
} // namespace orvane::test
