// HeLayer: construction, copying, the saved form and the base behaviour of the virtual interface.

#include "ai/nn/layers/he/HeLayer.h"

#include "ai/model/ModelLoaders.h"
#include "ai/tc/NeuralNetContext.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/TcNode.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/TileTensor.h"

#include <stdexcept>
#include <utility>

namespace orvane {

// The number of names fixes the number of weight slots for the layer's lifetime; each starts null,
// and load rejects a stream with another count.
HeLayer::HeLayer(const HeContext& heVal, const NeuralNetContext& nnContextVal, int layerIndexVal,
                 const std::vector<std::string>& weightNamesVal)
    : Layer(nnContextVal, layerIndexVal), he(heVal), weights(weightNamesVal.size()), weightNames(weightNamesVal)
{}

// Copies the input and output descriptions but not the weight tensors: the new slots are null, one
// per name. A copy therefore needs its weights loaded or built before it can run. The context is
// held by reference and shared with the original.
HeLayer::HeLayer(const HeLayer& other)
    : Layer(other), he(other.he), expectedInputsShapes(other.expectedInputsShapes),
      inputChainIndexes(other.inputChainIndexes), inputLayouts(other.inputLayouts),
      inputPlainShapes(other.inputPlainShapes), weights(other.weightNames.size()), weightNames(other.weightNames),
      outputLayout(other.outputLayout)
{}

HeLayer::~HeLayer() = default;

// ---------------------------------------------------------------- base behaviour

void HeLayer::loadWeightsFromPlain(const TcNode&) { markInitWeights(); }

bool HeLayer::canOnlyOutputScaleAffectBootstrapVals() const { return false; }

void HeLayer::backward(const CTileTensor&, const CTensors&, std::vector<std::shared_ptr<CTileTensor>>&)
{
  // Checked first, so a layer without weights reports that state and not the missing backward.
  validateInitWeights();
  throw std::runtime_error("HeLayer::backward method not implemented");
}

void HeLayer::removeConfidentialInfo() { validateInit(); }

// ---------------------------------------------------------------- accessors

std::vector<TensorDimensionMapping> HeLayer::getInputLayouts() const
{
  validateInit();
  return inputLayouts;
}

TensorDimensionMapping HeLayer::getOutputLayout() const
{
  validateInit();
  return outputLayout;
}

// Read from the circuit node's metadata, not from a member, so unlike the layout getters it does
// not check initialisation.
const TTShape& HeLayer::getOutputShape() const { return getTcNode().getOutputMetadata().ttShape; }

const std::string& HeLayer::getMode() const { return getNeuralNetContext().getTensorCircuit().getConfig().modelMode; }

// ---------------------------------------------------------------- saved form

std::streamoff HeLayer::save(std::ostream& stream) const
{
  validateInitWeights();
  const std::streamoff start = stream.tellp();
  writeLayerFields(stream);
  BinIoUtils::writeInt32(stream, static_cast<int32_t>(expectedInputsShapes.size()));
  // Four vectors run in parallel, one entry per input. The at() calls throw if one is shorter than
  // the shapes.
  for (std::size_t i = 0; i < expectedInputsShapes.size(); ++i) {
    expectedInputsShapes[i].save(stream);
    BinIoUtils::writeInt32(stream, inputChainIndexes.at(i));
    inputLayouts.at(i).save(stream);
    inputPlainShapes.at(i).save(stream);
  }
  outputLayout.save(stream);
  BinIoUtils::writeSizeT(stream, weights.size());
  for (const std::shared_ptr<TileTensor>& w : weights) {
    // A flag precedes each slot, so a null weight costs only the flag. A layer with weights and no
    // bias writes count 2, true, the tensor, false.
    BinIoUtils::writeBool(stream, w != nullptr);
    if (w != nullptr)
      w->save(stream);
  }
  return static_cast<std::streamoff>(stream.tellp()) - start;
}

std::streamoff HeLayer::load(std::istream& stream)
{
  const std::streamoff start = stream.tellg();
  // All values are read into locals first, and the members are replaced only after the last read
  // has succeeded.
  LayerFields fields = readLayerFields(stream);
  if (fields.layerIndex != layerIndex)
    throw std::runtime_error("Layer index " + std::to_string(fields.layerIndex) + " read, this layer's is " +
                             std::to_string(layerIndex));

  // The input count must be the node's: it sizes four vectors, so it is checked before any of
  // them is allocated.
  const TcNode& node = getTcNode();
  const int expectedInputs = node.getType() == INPUT_NODE ? 1 : static_cast<int>(node.getInputNodes().size());
  const int32_t numInputs = BinIoUtils::readInt32(stream);
  if (numInputs != expectedInputs)
    throw std::runtime_error("Unexpected number of inputs " + std::to_string(numInputs) + ", the layer's node has " +
                             std::to_string(expectedInputs));
  // Loaded in the interleaved order save uses: shape, chain index, layout and plain shape of one
  // input, then the next input.
  std::vector<TTShape> loadedShapes(numInputs);
  std::vector<int> loadedChainIndexes(numInputs);
  std::vector<TensorDimensionMapping> loadedLayouts(numInputs);
  std::vector<NnDataShape> loadedPlainShapes(numInputs);
  for (int i = 0; i < numInputs; ++i) {
    loadedShapes[i].load(stream);
    loadedChainIndexes[i] = BinIoUtils::readInt32(stream);
    loadedLayouts[i].load(stream);
    loadedPlainShapes[i].load(stream);
  }
  TensorDimensionMapping loadedOutputLayout;
  loadedOutputLayout.load(stream);

  // The count is bounded while being read and then compared with this layer's slots, so a stream
  // cannot change how many slots there are.
  const std::size_t numWeights = BinIoUtils::readSizeTChecked(stream, MAX_LOADED_WEIGHTS);
  if (numWeights != weights.size())
    throw std::runtime_error("Unexpected number of weight tensors.");
  std::vector<std::shared_ptr<TileTensor>> loadedWeights = weights;
  for (std::shared_ptr<TileTensor>& w : loadedWeights) {
    if (!BinIoUtils::readBool(stream))
      continue;
    loadWeight(w, stream);
    // A loaded tile tensor carries no lazy-load file: a LAZY_LOADING weight is saved once into
    // the library's private file, so that the layer's first sleep finds its tiles there.
    if (w->getLazyMode() == LAZY_LOADING)
      w->sleep(true);
  }

  // From here on the members are overwritten; any new check on the stream belongs above.
  takeLayerFields(std::move(fields));
  expectedInputsShapes = std::move(loadedShapes);
  inputChainIndexes = std::move(loadedChainIndexes);
  inputLayouts = std::move(loadedLayouts);
  inputPlainShapes = std::move(loadedPlainShapes);
  outputLayout = std::move(loadedOutputLayout);
  weights = std::move(loadedWeights);
  return static_cast<std::streamoff>(stream.tellg()) - start;
}

// Second half of a derived layer's load: the derived class reads into a clone, then moves the base
// state over from it. The clone is left emptied and should not be used afterwards. The layer index
// is not taken, as load has already required it to be equal.
void HeLayer::takeLoadedBase(HeLayer& loaded)
{
  reservedFlag = loaded.reservedFlag;
  initialized = loaded.initialized;
  weightsInitialized = loaded.weightsInitialized;
  name = std::move(loaded.name);
  expectedInputsShapes = std::move(loaded.expectedInputsShapes);
  inputChainIndexes = std::move(loaded.inputChainIndexes);
  inputLayouts = std::move(loaded.inputLayouts);
  inputPlainShapes = std::move(loaded.inputPlainShapes);
  outputLayout = std::move(loaded.outputLayout);
  weights = std::move(loaded.weights);
}

void HeLayer::loadWeight(std::shared_ptr<TileTensor>& w, std::istream& stream) const
{
  // Replaces the pointer instead of loading into the existing tensor. load passes slots copied
  // from the members, so the tensors the layer still holds stay untouched if a later read fails.
  w = castLoadedObject<TileTensor>(Saveable::load(he, stream), "TileTensor");
}

} // namespace orvane
