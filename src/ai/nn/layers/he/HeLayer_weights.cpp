// HeLayer: building and lazily loading weights, the training update, decryption of the weights
// into a plain node, and the tile and memory accounting of the profile search.

#include "ai/nn/layers/he/HeLayer.h"

#include "ai/nn/network/NeuralNet.h"
#include "ai/tc/NeuralNetContext.h"
#include "ai/tc/nodes/TcNode.h"
#include "ai/tc/utils/TensorCircuitUtils.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/RunStats.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/InternalFlags.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/PTileTensor.h"
#include "math/tile/TTEncoder.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>

namespace orvane {

namespace {

// heLayerLazyMode returns the lazy mode of the network's profile.
LazyMode heLayerLazyMode(const HeLayer& layer)
{
  return layer.getNeuralNetContext().getNeuralNet().getProfile().getLazyMode();
}

// heLayerWakesAndSleeps returns whether the layer wakes and puts to sleep its weights itself.
bool heLayerWakesAndSleeps(const HeLayer& layer)
{
  // Extra-low-memory mode turns this off even under a lazy profile, so wakeupWeights and
  // sleepWeights then leave the weights as they are.
  return heLayerLazyMode(layer) != NONE && !layer.getNeuralNetContext().getConfig().getExtraLowMemory();
}

} // namespace

// ---------------------------------------------------------------- weights

std::shared_ptr<TTEncoder> HeLayer::getEncoder() const
{
  validateInit();
  return std::make_shared<TTEncoder>(he, heLayerLazyMode(*this));
}

// Encodes values into a tile tensor of the given shape and chain index. The node's
// isEncryptedParameters flag picks the result type: a CTileTensor, encoded and encrypted, or a
// PTileTensor, only encoded. Callers see the common TileTensor base either way.
std::shared_ptr<TileTensor> HeLayer::buildWeight(const TTShape& shape, const DoubleTensor& values, int chainIndex,
                                                 int weightIndex) const
{
  validateInit();
  const std::shared_ptr<TTEncoder> encoder = getEncoder();
  if (orvaneInternalFlags().forceCpuEncoding)
    encoder->getEncoder().setDefaultDevice(DEVICE_CPU, 0);
  // The path is worked out only under LAZY_LOADING, and both branches hand it to the tensor before
  // encoding, so the encoder already finds it there.
  const std::string lazyFile = encoder->getLazyMode() == LAZY_LOADING ? getWeightLazyLoadFile(weightIndex) : "";
  if (getTcNode().isEncryptedParameters()) {
    auto res = std::make_shared<CTileTensor>(he);
    res->setLazyLoadFile(lazyFile);
    encoder->encodeEncrypt(*res, shape, values, chainIndex);
    return res;
  }
  auto res = std::make_shared<PTileTensor>(he);
  res->setLazyLoadFile(lazyFile);
  encoder->encode(*res, shape, values, chainIndex);
  return res;
}

// Layer 3 and weight 1 give "<dir>/layer_id_3_weight_id_1". Weights of one layer must use
// different indexes, or they would name the same file.
std::string HeLayer::getWeightLazyLoadFile(int weightIndex) const
{
  return getNeuralNetContext().getNeuralNet().getLazyLoadDirPath() + "/layer_id_" + std::to_string(layerIndex) +
         "_weight_id_" + std::to_string(weightIndex);
}

// A null weight, meaning an absent optional one, is accepted and skipped. Each call that uses the
// tiles is followed by sleepWeights, which tests the same condition, so the two stay paired.
void HeLayer::wakeupWeights(const std::shared_ptr<TileTensor>& w) const
{
  if (w != nullptr && heLayerWakesAndSleeps(*this))
    w->wakeup();
}

void HeLayer::sleepWeights(const std::shared_ptr<TileTensor>& w) const
{
  if (w != nullptr && heLayerWakesAndSleeps(*this))
    w->sleep(false);
}

// Raises a chain index that is too low for bootstrapping by whole bootstrapping periods (after -
// min). With min 2 and after 10, index 1 becomes 9; index 2 stays 2, but becomes 10 when strict is
// set. An index already high enough is returned unchanged.
int HeLayer::getAdjustedWeightCi(int chainIndex, bool strict) const
{
  if (!he.getAutomaticBootstrapping())
    return chainIndex;
  const int min = he.getMinChainIndexForBootstrapping();
  const int after = he.getChainIndexAfterBootstrapping();
  // A positive period is what makes the loop below end.
  always_assert(after > min);
  while (chainIndex < min || (strict && chainIndex == min))
    chainIndex += after - min;
  return chainIndex;
}

// ---------------------------------------------------------------- training

void HeLayer::resetGradients()
{
  // Gradients are made without a lazy mode, because updateGradient adds to them directly and never
  // wakes them.
  const TTEncoder encoder(he, NONE);
  // The new gradients are built aside and moved in at the end, so a failing encryption leaves the
  // old ones in place.
  std::vector<std::shared_ptr<CTileTensor>> fresh(weights.size());
  for (std::size_t i = 0; i < weights.size(); ++i) {
    // An absent optional weight gets no gradient.
    if (weights[i] == nullptr)
      continue;
    const TTShape& shape = weights[i]->getShape();
    fresh[i] = std::make_shared<CTileTensor>(he);
    // The zeros are encrypted even when the weight itself is plain, since gradients are held as
    // CTileTensor.
    encoder.encodeEncrypt(*fresh[i], shape, DoubleTensor(shape.getOriginalSizes()), -1);
  }
  gradients = std::move(fresh);
}

// Adds into the running sum, so several updates may come before one updateWeights. The index must
// name a present weight: at() throws when it is out of range or resetGradients has not run, and
// the first assertion refuses the null slot of an absent weight.
void HeLayer::updateGradient(int index, const CTileTensor& update)
{
  always_assert(gradients.at(index) != nullptr);
  always_assert(update.getShape().isCompatible(gradients.at(index)->getShape(), ADDITIVE_ACTION_TYPE));
  gradients.at(index)->add(update);
}

// Computes weight - learningRate * gradient inside the gradient's own tensor. With weight 0.5,
// gradient 0.2 and rate 0.1, the gradient becomes -0.02 and then 0.48, the new weight. Since the
// result is a CTileTensor, weights that were plain are encrypted after the first update.
void HeLayer::updateWeights(double learningRate)
{
  if (gradients.empty())
    return;
  printNodeInfo("update weights");
  if (isVerbose())
    std::cout << "   Learning rate: " << learningRate << std::endl;

  // Each gradient becomes its new weight; the weights are replaced together after the loop.
  std::vector<std::shared_ptr<TileTensor>> updated(weights.size());
  for (std::size_t i = 0; i < weights.size(); ++i) {
    if (weights[i] == nullptr)
      continue;
    CTileTensor& g = *gradients.at(i);
    g.multiplyScalar(-learningRate);
    // The old chain index is kept so that the new weight can return to it and later computations
    // meet the weight at the level they were planned for. For an old index of 5, a sum at 3 is
    // bootstrapped first and then set to 5, while a sum at 7 is only set to 5.
    const int chainIndex = weights[i]->getChainIndex();
    wakeupWeights(weights[i]);
    weights[i]->addTo(g);
    sleepWeights(weights[i]);
    if (g.getChainIndex() < chainIndex)
      g.bootstrap();
    g.setChainIndex(chainIndex);
    updated[i] = gradients[i];
  }
  weights = std::move(updated);

  printWeightsGradientsInfo();
  printWeightsInfo();
  // Until this call, weights and gradients share the same tensors, and a further updateGradient
  // would change a weight. It has to come after the weights are replaced, because it takes its
  // shapes from them.
  resetGradients();
}

// ---------------------------------------------------------------- decryption and accounting

void HeLayer::validateDecryptDecode(const TcNode& dst) const
{
  // A node without its optional trailing weights (e.g. no bias) names fewer weights than the
  // layer has slots; those slots hold no weight. A layer that keeps its weights outside the slots
  // (folded, or packed for its own algorithm) or without the mapping and scale of each has nothing
  // to turn back into the node's weights.
  const std::size_t numWeights = weights.size();
  // With one weight name and two slots, the count passes and the loop then requires slot 1 to be
  // null. More names than slots are refused at once.
  bool decryptable = dst.getWeightNames().size() <= numWeights && weightLayouts.size() == numWeights &&
                     weightScales.size() == numWeights;
  for (std::size_t i = dst.getWeightNames().size(); decryptable && i < numWeights; ++i)
    decryptable = weights[i] == nullptr;
  if (!decryptable)
    throw std::runtime_error(
        "Cannot decrypt the weights of layer " + getTypeAndNameAsString() +
        ": the encrypted network holds them only in the packed form its own computation uses, which has no way "
        "back to the layer's plain weights; decrypt_decode gives back the weights of fully connected and "
        "matrix-product layers (Gemm, MatMul) and of constants added or multiplied. Take this layer's weights "
        "from the model files the network was made from, and decrypt the network's predictions with "
        "ModelIoEncoder.decrypt_decode_output");
}

void HeLayer::decryptDecode(TcNode& dst) const
{
  // Checked before the loop so that a refused layer leaves dst untouched.
  validateDecryptDecode(dst);
  for (std::size_t i = 0; i < weights.size(); ++i) {
    if (weights[i] == nullptr)
      continue;
    wakeupWeights(weights[i]);
    // The stored layout and scale of this slot undo the packing and scaling. The result is a
    // separate plain tensor, so the weight can sleep before dst is filled.
    const DoubleTensor t = TensorCircuitUtils::extractLogicalTensor(*weights[i], weightLayouts[i], weightScales[i]);
    sleepWeights(weights[i]);
    dst.setPlainWeightShape(static_cast<int>(i), t.getShape());
    dst.setPlainWeight(static_cast<int>(i), t);
  }
}

// Maps chain index to tile count. Two weights of 4 and 1 tiles, both at index 5, give {5: 5}.
std::map<int, int> HeLayer::getUsedTiles() const
{
  validateInitWeights();
  std::map<int, int> res;
  for (const std::shared_ptr<TileTensor>& w : weights)
    addUsedTilesCount(res, w);
  return res;
}

void HeLayer::addUsedTilesCount(std::map<int, int>& tiles, const std::shared_ptr<const TileTensor>& w) const
{
  if (w != nullptr)
    tiles[w->getChainIndex()] += w->getNumUsedTiles();
}

// Counts the tiles of a plain weight whose slots within a tile all hold one value. That needs each
// dimension to have tile size 1 or be fully duplicated; diagonalized and complex-packed shapes are
// left out. Tile sizes 1 and 128 qualify if the second is fully duplicated, and one dimension that
// fails excludes the whole tensor.
void HeLayer::addUsedConstantTilesCount(std::map<int, int>& tiles, const std::shared_ptr<const TileTensor>& w) const
{
  if (w == nullptr || dynamic_cast<const PTileTensor*>(w.get()) == nullptr)
    return;
  const TTShape& shape = w->getShape();
  if (shape.isDiagonalized() || shape.getComplexPackedDim() >= 0)
    return;
  for (int d = 0; d < shape.getNumDims(); ++d)
    if (shape.getDim(d).getTileSize() != 1 && !shape.getDim(d).isFullyDuplicated())
      return;
  tiles[w->getChainIndex()] += w->getNumUsedTiles();
}

std::map<int, int> HeLayer::getUsedConstantTiles() const
{
  validateInitWeights();
  std::map<int, int> res;
  for (const std::shared_ptr<TileTensor>& w : weights)
    addUsedConstantTilesCount(res, w);
  return res;
}

// Measures are keyed by chain index without the offset, so index 12 with offset 4 is looked up as
// 8.
int64_t HeLayer::tileSizeAt(const std::map<std::string, long long>& measures, int offset, int chainIndex) const
{
  const RunStats::ObjectType kind = getTcNode().isEncryptedParameters() ? RunStats::CTILE : RunStats::PTILE;
  return RunStats::getObjectMemory(measures, kind, chainIndex - offset, he.slotCount());
}

std::pair<int64_t, int64_t> HeLayer::getEstimatedMemoryUsageBytes() const
{
  validateInitWeights();
  always_assert(getNeuralNetContext().getNeuralNet().getProfile().getLazyMode() != NONE);
  // Passing false reports the largest single weight instead of the sum of them.
  return getEstimatedMemoryUsageBytesForList(weights, false);
}

std::pair<int64_t, int64_t>
HeLayer::getEstimatedMemoryUsageBytesForList(const std::vector<std::shared_ptr<TileTensor>>& list, bool sumAll) const
{
  validateInitWeights();
  always_assert(getNeuralNetContext().getNeuralNet().getProfile().getLazyMode() != NONE);
  // The reference cast throws std::bad_cast on a context that is not an EmptyContext, so estimates
  // work only on that mockup context.
  const int offset = dynamic_cast<const EmptyContext&>(he).getChainIndexOffset();
  const std::map<std::string, long long> measures = he.getEstimatedMeasures();
  const bool lazyEncoding = heLayerLazyMode(*this) == LAZY_ENCODING;
  int64_t first = 0;
  int64_t second = 0;
  for (const std::shared_ptr<TileTensor>& t : list) {
    if (t == nullptr)
      continue;
    const int64_t size = tileSizeAt(measures, offset, t->getChainIndex()) * t->getNumUsedTiles();
    // Weights of 10 and 4 bytes give 14 with sumAll and 10 without. The second result is summed in
    // both cases.
    first = sumAll ? first + size : std::max(first, size);
    // Lazy encoding keeps the plain values, 8 bytes each.
    if (lazyEncoding)
      second += int64_t(8) * t->getShape().getNumOriginalSlots();
  }
  return {first, second};
}

std::pair<int64_t, int64_t> HeLayer::getEstimatedMemoryUsageBytesAlwaysAwakeLayer() const
{
  validateInitWeights();
  always_assert(getNeuralNetContext().getNeuralNet().getProfile().getLazyMode() != NONE);
  const int offset = dynamic_cast<const EmptyContext&>(he).getChainIndexOffset();
  const std::map<std::string, long long> measures = he.getEstimatedMeasures();
  int64_t resident = 0;
  // getUsedTiles is virtual, so a layer that keeps its weights elsewhere is counted through its
  // override. All tiles are resident here, which is why the first result is zero.
  for (const auto& [chainIndex, count] : getUsedTiles())
    resident += tileSizeAt(measures, offset, chainIndex) * count;
  return {0, resident};
}

} // namespace orvane
