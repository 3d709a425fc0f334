/*
 * Builds what the encrypted network's tests need around a network: a profile, plain networks and a
 * prediction round trip. A profile starts from the test factory and is then patched through its
 * JSON text. Plain networks come either from fixture files or from a small circuit put together
 * here with random weights. A prediction encodes, runs and decodes on the network's own context,
 * and its result can be compared with a plain one by the largest difference.
 */
#include "NeuralNetTestUtils.h"

#include "ai/tc/TcTestUtils.h"
#include "ai/tc/nodes/ConvolutionNode.h"
#include "ai/tc/nodes/FcNode.h"
#include "ai/tc/nodes/PolyNode.h"
#include "math/tile/CTileTensor.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace orvane::test {

HeProfile makeNetProfile(const HeContext& he, const NetProfileOptions& options)
{
  HeProfile profile =
      HeProfile::createForTest(he.getHeConfigRequirement(), TTShape(options.tileSizes), options.modeName,
                               static_cast<int>(options.tileSizes.size()) - 1, options.encryptedModel, false,
                               options.lazyMode, he.getContextFileHeaderCode());
  // These settings are not arguments of createForTest, so they are written into the profile's text
  // and read back. A key is touched just when its option is set; otherwise the factory's value
  // stays.
  nlohmann::json text = nlohmann::json::parse(profile.toString());
  if (!options.lazyLoadDir.empty())
    text["lazy_load_dir"] = options.lazyLoadDir;
  if (!options.schedulingStrategy.empty())
    text["circuit_scheduling_strategy"] = options.schedulingStrategy;
  // 0 is a valid index, so the unset value has to be negative.
  if (options.baseChainIndex >= 0)
    text["base_chain_index"] = options.baseChainIndex;
  profile.fromString(text.dump());
  return profile;
}

std::shared_ptr<NeuralNetPlain> loadPlainNet(const std::vector<std::string>& files, const PlainModelHyperParams& hp)
{
  std::vector<std::string> paths;
  for (const std::string& f : files)
    paths.push_back(nnFixturePath(f));
  // The result is null if the created model is not a NeuralNetPlain.
  return std::dynamic_pointer_cast<NeuralNetPlain>(PlainModel::create(hp, paths));
}

DoubleTensor predictEncrypted(const NeuralNet& net, const DoubleTensor& x)
{
  const ModelIoEncoder encoder(net);
  EncryptedData in(net.getHeContext());
  encoder.encodeEncrypt(in, {std::make_shared<DoubleTensor>(x)});
  EncryptedData out(net.getHeContext());
  net.predict(out, in);
  return *encoder.decryptDecodeOutput(out);
}

double maxAbsDifference(const DoubleTensor& a, const DoubleTensor& b)
{
  // No sensible tolerance admits 1e300, so a shape mismatch fails the caller's check, and the loop
  // never indexes b outside its shape.
  if (a.getShape() != b.getShape())
    return 1e300;
  double worst = 0;
  for (int i = 0; i < a.size(); ++i)
    worst = std::max(worst, std::abs(a.at(i) - b.at(i)));
  return worst;
}

std::shared_ptr<NeuralNetPlain> smallChannelsLastCnn()
{
  TensorCircuit tc;
  const auto in = addInputNode(tc, freeShape({0, 8, 8, 1}));
  auto conv = std::dynamic_pointer_cast<ConvolutionNode>(tc.addNode(CONV_2D_NODE, {in}));
  conv->kernelHeight = conv->kernelWidth = 2;
  conv->strideHeight = conv->strideWidth = 2;
  conv->numFilters = 2;
  auto square = tc.addNode(POLY_NODE, {conv});
  std::dynamic_pointer_cast<PolyNode>(square)->activationType = PolyNode::squareActivation;
  // The flatten node is the inner argument, so it is added before the fully connected node that
  // reads it.
  auto fc = tc.addNode(FULLY_CONNECTED_NODE, {tc.addNode(FLATTEN_NODE, {square})});
  std::dynamic_pointer_cast<FcNode>(fc)->outputSize = 3;
  PlainModelHyperParams hp;
  hp.initRandomWeights = true;
  auto res = std::make_shared<NeuralNetPlain>();
  res->initFromArch(hp, tc);
  return res;
}

} // namespace orvane::test
