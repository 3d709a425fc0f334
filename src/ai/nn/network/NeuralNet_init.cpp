// The network's initialisation from a plain network and a profile.

#include "ai/nn/network/NeuralNet.h"

#include "ai/io/IntegerRange.h"
#include "ai/nn/layers/he/HeLayer.h"
#include "ai/nn/modes/NeuralNetArch.h"
#include "ai/nn/network/DefaultDeviceGuard.h"
#include "ai/nn/network/LazyLoadDirectory.h"
#include "ai/nn/network/NeuralNetBuilder.h"
#include "ai/nn/network/TransformerCircuitSemantics.h"
#include "ai/nn/plain/NeuralNetPlain.h"
#include "ai/nn/steps/StepAlignChainIndexes.h"
#include "ai/nn/steps/StepScaleHandling.h"
#include "ai/tc/steps/StepClearConfidentialInfo.h"
#include "hebase/HeContext.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/InternalFlags.h"
#include "hebase/utils/NestedFailure.h"
#include "math/tile/InputValueCheck.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <source_location>
#include <stdexcept>

namespace orvane {

void NeuralNet::init(const PlainModel& plain, const HeProfile& profileVal, const Tensors&)
{
  if (isFitMode() && getMode().name != ModelMode::TRANSFORMER_MODE)
    throw std::runtime_error("Neural network training currently supported only in transformer mode. Set hyper-param "
                             "modelSubclass to 'bert'");
  try {
    initSteps(plain, profileVal);
  } catch (...) {
    // No half-built layer or held directory survives: a later init starts afresh.
    layers.clear();
    lazyLoadDirectory.reset();
    throw;
  }
}

void NeuralNet::initSteps(const PlainModel& plain, const HeProfile& profileVal)
{
  const auto& nnPlain = dynamic_cast<const NeuralNetPlain&>(plain);
  const std::string& modeName = getMode().name;
  layers.clear();
  lazyLoadDirectory.reset();

  // The model's own copy of the network, linked to its configuration and aligned to the mode.
  nnContext.getConfig() = nnPlain.getNeuralNetConfig();
  tensorCircuit = nnPlain.getTensorCircuit();
  tensorCircuit.copyPlainWeights(nnPlain.getTensorCircuit());
  tensorCircuit.getConfig().isEncryptedMode = getIsEncryptedMode();
  tensorCircuit.getConfig().modelMode = modeName;
  tensorCircuit.setNeuralNetConfig(&nnContext.getConfig());
  NeuralNetArch().alignToMode(modeName, tensorCircuit);
  tensorCircuit.validateLegalSimpleCircuit();
  nnContext.setTensorCircuit(&tensorCircuit);
  if (modeName == ModelMode::TRANSFORMER_MODE && orvaneInternalFlags().multiTcNodeActivationCompression.load())
    TransformerCircuitSemantics(tensorCircuit, VERBOSITY_LOW).run();
  nnContext.setNeuralNet(this);
  NeuralNetBuilder::markInterleavedNodes(tensorCircuit, modeName);

  if (profileVal.getLazyMode() != LAZY_ENCODING && nnContext.getConfig().getExtraLowMemory())
    throw std::runtime_error("Extra low memory only supported for lazy encoding");
  const TTShape& tileLayout = profileVal.getTileLayout();
  if (!tileLayout.areAllDimsIncomplete())
    tileLayout.reportError("Tile layout should have incomplete dims", -1);
  if (!getMode().acceptsTileSizes(tileLayout.getTileSizes()))
    throw std::invalid_argument("Mode " + modeName +
                                " multiplies square matrix tiles: the first two tile sizes must be equal, given " +
                                tileLayout.tileLayoutToString());

  inputLayerIndex = tensorCircuit.getInputNodeIndex();
  leadingFirstLayerIndex = tensorCircuit.getLeadingFirstNodeIndex();
  outputLayerIndex = tensorCircuit.getLastNodeIndex();

  // The dry run records every node's output metadata.
  const HeContext& he = getHeContext();
  bool deduced = false;
  runWithNestedFailure("Neural network internal simulation failed", [&] {
    NeuralNetBuilder builder(*this, tensorCircuit, tileLayout);
    deduced = builder.deduceInfo();
  });
  if (!deduced) {
    // The profile search reads an uninitialised model as a layout that does not fit; anywhere
    // else the model would be unusable, so the failure is reported.
    if (he.getTraits().getIsDebugEmpty()) {
      markNotInit();
      return;
    }
    throw std::runtime_error("No tile layout of mode " + modeName +
                             " meets the external sizes the network's convolutions require");
  }
  initHeTensorMetadataPhase1();

  tensorCircuit.setHeContext(he);
  StepScaleHandling scales(tensorCircuit);
  StepAlignChainIndexes align(he, nnContext, tensorCircuit, modeName, getBaseChainIndex());
  if (tensorCircuit.getNode(inputLayerIndex).getOutputMetadata().chainIndex != getBaseChainIndex()) {
    const auto loc = std::source_location::current();
    always_assert_fail("tensorCircuit.getNode(inputLayerIndex).outputMetadata.chainIndex == getBaseChainIndex()",
                       detail::assertSourceFile(loc.file_name()), loc.line(), __func__);
  }

  if (profileVal.getLazyMode() == LAZY_LOADING && !he.getTraits().getIsDebugEmpty())
    lazyLoadDirectory = LazyLoadDirectory::take(profileVal.getLazyLoadDir());
  initLayers();
  initHeTensorMetadataPhase2();
  keepRangeNetwork(nnPlain);

  if (isDebugMode())
    return;
  StepClearConfidentialInfo().apply(tensorCircuit);
  removeConfidentialInfo();
}

void NeuralNet::keepRangeNetwork(const NeuralNetPlain& plain)
{
  rangeNetwork.reset();
  rangeLimits.clear();
  const HeContext& he = getHeContext();
  if (isFitMode() || he.getTraits().getIsDebugEmpty() || !std::isfinite(InputValueCheck::getBound(he)))
    return;
  auto copy = std::make_shared<NeuralNetPlain>();
  copy->assignNetwork(plain.getNeuralNetConfig(), plain.getTensorCircuit()).copyPlainWeights(plain.getTensorCircuit());
  // Each node's value times its scale factor must stay below the room at its chain index. Where
  // the mode changed the network, the plain nodes have no counterpart: the least room, at chain
  // index 0, and the scale 1 bound them.
  const TensorCircuit& own = tensorCircuit;
  const TensorCircuit& given = copy->getTensorCircuit();
  const bool matched = own.getNumNodes() == given.getNumNodes();
  std::vector<double> limits(given.getNumNodes(), IntegerRange::getRoom(he, 0));
  for (int i = 0; matched && i < given.getNumNodes(); ++i) {
    const TcNode& node = own.getNode(i);
    if (node.getTypeAndNameAsString() != given.getNode(i).getTypeAndNameAsString())
      continue;
    const double scale = std::fabs(node.getOutputScaleFactor());
    limits[i] = IntegerRange::getRoom(he, std::max(node.getOutputMetadata().chainIndex, 0)) /
                (scale > 0 && std::isfinite(scale) ? scale : 1);
  }
  rangeNetwork = std::move(copy);
  rangeLimits = std::move(limits);
}

void NeuralNet::initLayers()
{
  const HeContext& he = getHeContext();
  layers = constructLayers(he, nnContext, tensorCircuit);
  const int n = tensorCircuit.getNumNodes();
  const DefaultDeviceGuard devices(he, getProfile().getCircuitSchedulingStrategy() == "gpu_mem" &&
                                           !he.getTraits().getIsMockup());
  for (int i = 0; i < n; ++i) {
    devices.spread(i, n);
    HeLayer& layer = *layers.at(i);
    runWithNestedFailure("Neural network initialization of " + layer.getTypeAndNameAsString() + " layer failed", [&] {
      layer.init(tensorCircuit.getNode(i));
      layer.initGraphInfo(i, tensorCircuit.getGraph(), layers);
    });
  }
}

void NeuralNet::initHeTensorMetadataPhase1()
{
  always_assert(inputsHeTensorMetadata.size() == (isFitMode() ? 2 : 1));
  const HeTensorMetadata& record = tensorCircuit.getNode(inputLayerIndex).getOutputMetadata();
  HeTensorMetadata& samples = inputsHeTensorMetadata[0];
  samples.tensorDimensionMapping = record.tensorDimensionMapping;
  samples.ttShape = record.ttShape;
  samples.fillPlainFromOrigSizes();
  if (isFitMode()) {
    // The labels are packed as the output node's output is, so the loss gradient subtracts them
    // tile by tile.
    const HeTensorMetadata& output = tensorCircuit.getNode(outputLayerIndex).getOutputMetadata();
    HeTensorMetadata& labels = inputsHeTensorMetadata[1];
    labels.tensorDimensionMapping = output.tensorDimensionMapping;
    labels.ttShape = output.ttShape;
    labels.ttShape.clearUnknowns();
    labels.fillOrigSizesFromPlain();
  }
}

void NeuralNet::initHeTensorMetadataPhase2()
{
  inputScale = tensorCircuit.getNode(inputLayerIndex).getInputScaleFactors().at(0);
  outputScale = tensorCircuit.getNode(outputLayerIndex).getOutputScaleFactor();
  HeTensorMetadata& samples = inputsHeTensorMetadata[0];
  samples.scaleFactor = inputScale;
  samples.ttShape = layers.at(leadingFirstLayerIndex)->getInputShapeForEncoding(0);
  samples.fillPlainFromOrigSizes();
  if (isFitMode())
    return;
  always_assert(outputsHeTensorMetadata.size() == 1);
  outputsHeTensorMetadata[0].tensorDimensionMapping = layers.at(outputLayerIndex)->getOutputLayout();
  outputsHeTensorMetadata[0].scaleFactor = outputScale;
}

} // namespace orvane
