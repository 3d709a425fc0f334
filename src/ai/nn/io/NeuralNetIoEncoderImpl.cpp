/*
 * Encodes a network's inputs on the client, and refuses those on which a layer would leave the
 * range the context can hold. The check runs a plain twin of the network on the inputs and
 * compares each node's largest magnitude with that node's limit. The twin is set directly, read
 * from a saved encoder, or obtained from a source once the secret key is there; a mutex guards
 * this late filling, since const methods trigger it. Separately, preprocess can rewrite an image
 * into convolution window columns, using the geometry of a stored convolution node.
 */
#include "ai/nn/io/NeuralNetIoEncoderImpl.h"

#include "ai/io/IntegerRange.h"
#include "ai/metadata/BatchUtils.h"
#include "ai/nn/network/NeuralNet.h"
#include "ai/nn/plain/NeuralNetPlain.h"
#include "ai/tc/NeuralNetConfig.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/ConvolutionNode.h"
#include "ai/tc/steps/TcComputeForwardPlain.h"
#include "hebase/HeContext.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/InputValueCheck.h"
#include "math/tile/TTShape.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

namespace {

// Initialising this constant registers the loader under the class name. The header has already
// been consumed when the loader runs, so the object reads only what follows it.
const bool neuralNetIoEncoderImplLoaderRegistered = Saveable::internalRegisterSaveable(
    "NeuralNetIoEncoderImpl", [](const HeContext& he, const SaveableHeader& header, std::istream& stream) {
      auto obj = std::make_shared<NeuralNetIoEncoderImpl>(he);
      obj->loadAfterLoadingHeader(stream, header);
      return std::static_pointer_cast<Saveable>(obj);
    });

// The tag before the plain network and its limits in the saved body ("NNR1" in its bytes); an
// encoder of earlier builds ends before it.
constexpr int32_t NN_RANGE_NETWORK_TAG = 0x31524e4e;

// nnLoadRangeNetwork reads the plain network and the limits of its nodes after the tag.
std::pair<std::shared_ptr<const NeuralNetPlain>, std::vector<double>> nnLoadRangeNetwork(std::istream& stream)
{
  const auto refuse = [](const std::string& what) {
    return std::runtime_error("The saved model encoder cannot be loaded: " + what);
  };
  if (BinIoUtils::readInt32(stream) != NN_RANGE_NETWORK_TAG)
    throw refuse("unknown data after the encoder's settings");
  NeuralNetConfig config;
  config.load(stream);
  TensorCircuit circuit;
  circuit.load(stream);
  const int n = circuit.getNumNodes();
  std::vector<double> limits = BinIoUtils::readDoubleVector(stream, n);
  if (!stream)
    throw refuse("the saved encoder is truncated");
  if (static_cast<int>(limits.size()) != n || !circuit.hasFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS}))
    throw refuse("the saved network bounds " + std::to_string(limits.size()) + " of its " + std::to_string(n) +
                 " layers, or holds no weights");
  // The negated test also refuses NaN, which limit <= 0 would let through. The limits later serve
  // as divisors in findLayerReach.
  for (double limit : limits)
    if (!(limit > 0))
      throw refuse("a saved layer limit is not positive");
  auto plain = std::make_shared<NeuralNetPlain>();
  plain->assignNetwork(config, circuit).copyPlainWeights(circuit);
  return {std::move(plain), std::move(limits)};
}

// imageToColWindowCount is the number of window starts 0, stride, 2 stride, ... with
// start + kernel <= size (0 when the kernel does not fit).
int64_t imageToColWindowCount(int size, int kernel, int stride)
{
  // With size 28, kernel 5 and stride 2 this gives 23 / 2 + 1 = 12 windows, the last starting at
  // 22. The kernel test must come first: for size 3, kernel 4 and stride 2, -1 / 2 truncates to 0
  // and would count one window. The stride must not be zero.
  return kernel > size ? 0 : static_cast<int64_t>(size - kernel) / stride + 1;
}

} // namespace

NeuralNetIoEncoderImpl::NeuralNetIoEncoderImpl(const HeContext& he) : ModelIoEncoderImpl(he) {}

NeuralNetIoEncoderImpl::NeuralNetIoEncoderImpl(const HeModel& model) : ModelIoEncoderImpl(model) {}

NeuralNetIoEncoderImpl::~NeuralNetIoEncoderImpl() = default;

void NeuralNetIoEncoderImpl::recordOutputSizes(const TTShape& outputShape)
{
  if (outputsHeTensorMetadata.size() != 1)
    return;
  // All changes go to a copy that is stored only at the end, so a throw from setShape or validate
  // leaves the encoder's metadata as it was.
  HeTensorMetadata output = outputsHeTensorMetadata[0];
  const TensorDimensionMapping& mapping = output.tensorDimensionMapping;
  if (!output.plainTensorMetadata.getShape().empty() || mapping.isGeneralMapping() || mapping.getOrigOrder() < 1 ||
      mapping.getOrder() != outputShape.getNumDims())
    return;
  const std::optional<int> batchDim = output.plainTensorMetadata.getBatchDim();
  // Original dimensions that no packed dimension maps to keep size 1. For two original dimensions
  // with the batch first and a packed dimension of size 10 mapped to the second, the result is
  // {-1, 10}.
  std::vector<int> sizes(mapping.getOrigOrder(), 1);
  for (int p = 0; p < mapping.getOrder(); ++p) {
    const std::optional<int> orig = mapping.packedToOrigDim(p);
    if (!orig.has_value())
      continue;
    const int size = outputShape.getDim(p).getOriginalSize();
    if (batchDim.has_value() && *orig == *batchDim)
      sizes[*orig] = -1;
    else if (size < 1)
      return;
    else
      sizes[*orig] = size;
  }
  output.plainTensorMetadata.setShape(sizes);
  output.validate(false);
  outputsHeTensorMetadata[0] = std::move(output);
}

void NeuralNetIoEncoderImpl::setImageToColDetails(const ConvolutionNode& convNode)
{
  // The weights can be dropped because imageToCol reads only shapes, kernel, strides and filter
  // count from the node.
  imageToColConvNode = std::dynamic_pointer_cast<ConvolutionNode>(convNode.cloneWithoutWeights());
  imageToColEnabled = true;
}

void NeuralNetIoEncoderImpl::saveImpl(std::ostream& stream) const
{
  ModelIoEncoderImpl::saveImpl(stream);
  BinIoUtils::writeBool(stream, imageToColEnabled);
  if (imageToColEnabled)
    imageToColConvNode->save(stream);
  // Decrypted by then, the network is saved as that of an encoder made with the weights in the clear.
  const RangeNetwork range = getRangeNetwork();
  // Nothing marks the absence of a network: loadImpl recognises it by the stream ending here, so
  // nothing may be written after the flag and node in this case.
  if (range.first == nullptr)
    return;
  // The client's encoder keeps the network in the clear, which bounds its layers after loading too.
  BinIoUtils::writeInt32(stream, NN_RANGE_NETWORK_TAG);
  range.first->getNeuralNetConfig().save(stream);
  range.first->getTensorCircuit().save(stream);
  BinIoUtils::writeDoubleVector(stream, range.second);
}

void NeuralNetIoEncoderImpl::loadImpl(std::istream& stream)
{
  loadImplThen(stream, [&] {
    // Everything is read into locals first and the members are assigned after the last read, so a
    // failed read leaves this class's fields untouched.
    const bool enabled = BinIoUtils::readBool(stream);
    std::shared_ptr<ConvolutionNode> node;
    if (enabled) {
      node = std::make_shared<ConvolutionNode>();
      node->load(stream);
    }
    // The form of earlier builds ends here: such an encoder checks the input values only.
    std::pair<std::shared_ptr<const NeuralNetPlain>, std::vector<double>> range;
    if (stream.peek() != std::char_traits<char>::eof())
      range = nnLoadRangeNetwork(stream);
    // Peeking at the end of the stream sets eofbit even though nothing is wrong. Only that bit is
    // removed; fail and bad bits stay for later checks.
    stream.clear(stream.rdstate() & ~std::ios::eofbit);
    imageToColEnabled = enabled;
    imageToColConvNode = std::move(node);
    const std::lock_guard<std::mutex> lock(rangeMutex);
    rangeNetwork = std::move(range.first);
    rangeLimits = std::move(range.second);
    // A source set before loading belongs to the former model and would otherwise supply its
    // network. The warning flag is reset below so that the loaded encoder can warn for itself.
    rangeSource = nullptr;
    unavailable = RangeUnavailable::NOT_SAVED;
    refusedLayer.clear();
    uncheckedReported = false;
  });
}

void NeuralNetIoEncoderImpl::setRangeNetwork(std::shared_ptr<const NeuralNetPlain> plain, std::vector<double> limits)
{
  // findLayerReach indexes the limits by node number, so a list of another length makes the
  // network unusable, and both are dropped.
  if (plain != nullptr && static_cast<int>(limits.size()) != plain->getTensorCircuit().getNumNodes())
    plain.reset();
  const std::lock_guard<std::mutex> lock(rangeMutex);
  rangeNetwork = std::move(plain);
  rangeLimits = rangeNetwork != nullptr ? std::move(limits) : std::vector<double>();
}

NeuralNetIoEncoderImpl::RangeNetwork NeuralNetIoEncoderImpl::getRangeNetwork() const
{
  // The lock is held while the source runs, so of two checks at once one does the decryption and
  // the other finds its result.
  const std::lock_guard<std::mutex> lock(rangeMutex);
  if (rangeNetwork == nullptr && rangeSource && he->hasSecretKey()) {
    RangeNetwork range;
    std::string layer;
    // A copy that cannot be read back leaves the layers unchecked, as layers with no way back do.
    try {
      range = rangeSource(*he, layer);
    } catch (const std::bad_alloc&) {
      // Running out of memory says nothing about the model, so it passes through with the source
      // still in place and a later call can try again. Other exceptions count as a final refusal,
      // and the source is dropped.
      throw;
    } catch (const std::exception&) {
      range = {};
    }
    if (range.first != nullptr &&
        static_cast<int>(range.second.size()) == range.first->getTensorCircuit().getNumNodes()) {
      rangeNetwork = std::move(range.first);
      rangeLimits = std::move(range.second);
    } else {
      unavailable = RangeUnavailable::NO_WAY_BACK;
      refusedLayer = std::move(layer);
    }
    // Asked once with the key: its answer does not change.
    rangeSource = nullptr;
  }
  // The caller gets its own share of the network and a copy of the limits, so it can work on them
  // after the lock is released.
  return {rangeNetwork, rangeLimits};
}

void NeuralNetIoEncoderImpl::reportUnchecked() const
{
  // The exchange is atomic: when several threads arrive together, just one of them sees false and
  // prints.
  if (uncheckedReported.exchange(true))
    return;
  bool keyLater = false;
  RangeUnavailable reason = RangeUnavailable::NOT_SAVED;
  std::string layer;
  {
    const std::lock_guard<std::mutex> lock(rangeMutex);
    // getRangeNetwork drops the source once it has been asked with the key, so a source still
    // present here means that the key has been missing so far.
    keyLater = static_cast<bool>(rangeSource);
    reason = unavailable;
    layer = refusedLayer;
  }
  const bool noWayBack = !keyLater && reason == RangeUnavailable::NO_WAY_BACK;
  std::string why;
  if (keyLater)
    why = "the model's weights are encrypted and this context holds no secret key to decrypt them";
  else if (noWayBack)
    why = "the model's weights are encrypted and " +
          (layer.empty() ? std::string("some of its layers hold them") : "its layer " + layer + " holds them") +
          " only in the packed form the encrypted network computes with, which has no way back to plain weights "
          "(as interleaved convolutions and batch normalisations do)";
  else
    why = "it was made where the model's weights were encrypted and the context held no secret key, and saved "
          "there (its saved form holds no plain network), or it was saved by an earlier build";
  std::cerr << "WARNING: ModelIoEncoder.encode_encrypt: this network encoder does not know the model's weights, so "
               "it cannot run the network in the clear on the inputs to check that each layer's values stay within "
               "what the context holds at that layer; it checks the input values only: "
            << why
            << ". Inputs on which a layer's value leaves that range are encrypted and the network's outputs come "
               "back wrong with no error. To have the layers checked, "
            << (keyLater ? "load the secret key into this context (he.load_secret_key_from_file) before encrypting, "
                           "or "
                         : "")
            << "make the encoder with pv.ModelIoEncoder(model) where the plain network "
            << (noWayBack ? "" : "or the secret key ")
            << "is at hand (a model encrypted with model.encode_encrypt(plain, profile) in this process), or save the "
               "encoder made there with save_to_file and load it with pv.load_io_encoder_from_file."
            << std::endl;
}

// Each node is rated by its largest magnitude divided by its limit, and the highest rating over
// the nodes and chunks wins. A node peaking at 50 with limit 200 rates 0.25, while one peaking at
// 30 with limit 20 rates 1.5 and is reported although its value is smaller. A ratio of 1 or more
// means the room is exceeded or just reached.
NeuralNetIoEncoderImpl::LayerReach
NeuralNetIoEncoderImpl::findLayerReach(const RangeNetwork& range, const Items& inputs, std::optional<int> batchDim)
{
  // The plain run keeps every layer's output: the samples go through in chunks to bound its memory.
  constexpr int chunk = 256;
  const TensorCircuit& circuit = range.first->getTensorCircuit();
  const std::vector<Items> chunks =
      batchDim.has_value() ? BatchUtils::extractBatches(inputs, *batchDim, chunk) : std::vector<Items>{inputs};
  LayerReach res;
  for (const Items& part : chunks) {
    // Declared inside the loop so that the outputs of one chunk are freed before the next chunk
    // runs.
    std::vector<DoubleTensor> outputs(circuit.getNumNodes());
    TcComputeForwardPlain(outputs).apply(circuit, {part.at(0)});
    for (int node = 0; node < circuit.getNumNodes(); ++node) {
      double largest = 0;
      for (int pos = 0; pos < outputs[node].size(); ++pos) {
        // The finite test matters for NaN: std::max(largest, NaN) returns largest, so the NaN
        // would go unnoticed. Once largest is infinity, later finite values cannot lower it.
        const double v = std::fabs(outputs[node].at(pos));
        // A value that is not finite is beyond any room.
        largest = std::isfinite(v) ? std::max(largest, v) : std::numeric_limits<double>::infinity();
      }
      const double ratio = largest / range.second[node];
      // On a tie the node met first is kept. When all values are zero nothing is recorded and node
      // stays -1, so callers must look at the ratio before using the index.
      if (ratio > res.ratio) {
        res.ratio = ratio;
        res.value = largest;
        res.node = node;
      }
    }
  }
  return res;
}

void NeuralNetIoEncoderImpl::validateInputValues(const Items& inputs) const
{
  if (isFitMode() || inputs.empty())
    return;
  const double bound = InputValueCheck::getBound(*he);
  // Without a finite bound there is no range to leave, so the network is not run, and no warning
  // about unchecked layers is given either.
  if (!std::isfinite(bound) || he->getTraits().getIsDebugEmpty())
    return;
  const RangeNetwork range = getRangeNetwork();
  if (range.first == nullptr) {
    reportUnchecked();
    return;
  }
  const std::optional<int> batchDim = inputsHeTensorMetadata.at(0).plainTensorMetadata.getBatchDim();
  // A value that cannot be encrypted at all is refused next, by the encoder's value check.
  for (const auto& t : inputs)
    if (InputValueCheck::findFirstRefused(*t, bound) >= 0)
      return;
  // Inputs the plain twin cannot run (of a form only the encrypted network's packing takes) keep
  // the input check alone.
  LayerReach reach;
  try {
    reach = findLayerReach(range, inputs, batchDim);
  } catch (const std::bad_alloc&) {
    // Lack of memory must not pass for inputs that the plain network cannot run, which would let
    // them through with the layers unchecked.
    throw;
  } catch (const std::exception&) {
    return;
  }
  // A value equal to its limit is refused too: with limit 128, a peak of 127 passes and 128 does
  // not. Past this point a node has been recorded, so its index can be used.
  if (reach.ratio < 1)
    return;
  const TcNode& node = range.first->getTensorCircuit().getNode(reach.node);
  // The scalings tried, the first that fits named: images stored as 0-255 brought to [0, 1].
  std::string advice;
  const double largest = InputValueCheck::getLargestMagnitude(*inputs[0]);
  if (largest > 1 && largest <= 255) {
    Items scaled;
    // The division is done on copies, because the caller's tensors are shared and const.
    for (const auto& t : inputs) {
      auto copy = std::make_shared<DoubleTensor>(*t);
      for (int pos = 0; pos < copy->size(); ++pos)
        copy->at(pos) /= 255;
      scaled.push_back(std::move(copy));
    }
    // Layer values need not shrink in proportion to the input, a bias for instance does not, so
    // the scaled copies are really run before this advice is given.
    if (findLayerReach(range, scaled, batchDim).ratio < 1)
      advice = "scale the inputs to [0, 1] (images stored as 0-255: x / 255), which keeps every layer inside";
  }
  // The precision whose room holds every value: 2^(p - 1) at chain index 0, the rooms above grow
  // with it alike.
  const double needed = reach.ratio * IntegerRange::getRoom(*he, 0);
  // The range is split between the two signs, hence the factor 2. If the room at index 0 is 512
  // and the ratio is 3, values up to 1536 need holding and 3072 is asked for; an integer precision
  // of 12 would do, as 2^11 = 2048. No precision holds an infinite value, so none is looked up
  // then.
  const std::optional<InputValueCheck::HoldingPrecisions> precisions =
      std::isfinite(needed) ? InputValueCheck::findHoldingPrecisions(*he, 2 * needed) : std::nullopt;
  if (precisions.has_value()) {
    const std::string q = std::to_string(precisions->integer);
    // When the precision found also needs another fractional part, the advice names both calls,
    // since changing the integer part alone would not give the combination that was found.
    const bool pair = precisions->fractional != he->getHeConfigRequirement().fractionalPartPrecision;
    advice += std::string(advice.empty() ? "" : ", or ") + "call HeRunRequirements.set_integer_part_precision(" + q +
              ")" +
              (pair ? " and set_fractional_part_precision(" + std::to_string(precisions->fractional) + ") together"
                    : std::string()) +
              " before compile (2^" + std::to_string(precisions->integer - 1) + " holds them)";
  } else if (std::isfinite(needed))
    advice += std::string(advice.empty() ? "scale the inputs down; " : "; ") +
              InputValueCheck::describeNoHoldingPrecision(*he, 2 * needed);
  else if (advice.empty())
    advice = "scale the inputs down";
  throw std::invalid_argument(
      "ModelIoEncoder.encode_encrypt: input 0: on these inputs the " + NeuralNet::describeLayer(node) +
      " layer computes " +
      (std::isfinite(reach.value) ? IntegerRange::figure(reach.value) : std::string("values that are not finite")) +
      ", which reaches " + IntegerRange::figure(range.second[reach.node]) +
      ", the largest value the context holds there at the layer's scale" +
      ": encrypted, it would wrap around and the network's outputs come back wrong with no "
      "error. To fit, " +
      advice);
}

ModelIoEncoderImpl::Items NeuralNetIoEncoderImpl::preprocess(const Items& originals, bool skipScale) const
{
  always_assert(originals.size() == (isFitMode() ? 2 : 1));
  // The base step runs first, so the columns are cut from the values it has already processed.
  Items tmp = ModelIoEncoderImpl::preprocess(originals, skipScale);
  if (!imageToColEnabled)
    return tmp;
  always_assert(tmp.size() == 1);
  return {imageToCol(tmp[0])};
}

// The stored geometry is checked against the image, then each window is flattened into a column
// and written once per filter.
std::shared_ptr<const DoubleTensor>
NeuralNetIoEncoderImpl::imageToCol(const std::shared_ptr<const DoubleTensor>& image) const
{
  if (!imageToColEnabled || imageToColConvNode == nullptr)
    throw std::logic_error("Image to column is not enabled");
  const ConvolutionNode& conv = *imageToColConvNode;
  const int H = conv.inputShapes.at(0).getHeight();
  const int W = conv.inputShapes.at(0).getWidth();
  const int kh = conv.kernelHeight;
  const int kw = conv.kernelWidth;
  const int sh = conv.strideHeight;
  const int sw = conv.strideWidth;
  const int OH = conv.outputShape.getHeight();
  const int OW = conv.outputShape.getWidth();
  const int F = conv.numFilters;
  image->assertShapeEquals({H, W, 0});

  const TTShape& layout = inputsHeTensorMetadata.at(0).ttShape;
  // With tile size 1 in both image dimensions the caller's own pointer is returned, without a copy
  // and before the geometry tests below.
  if (layout.getDim(0).getTileSize() == 1 && layout.getDim(1).getTileSize() == 1)
    return image;

  // A stored node comes from a saved file: its geometry is checked before any allocation, and the
  // windows are counted so that none lands past the columns the output provides.
  if (kh < 1 || kw < 1 || sh < 1 || sw < 1 || OH < 1 || OW < 1 || F < 1)
    throw std::invalid_argument("Image-to-column packing: the convolution geometry must be positive: "
                                "kernel " +
                                std::to_string(kh) + "x" + std::to_string(kw) + ", strides " + std::to_string(sh) +
                                "x" + std::to_string(sw) + ", output " + std::to_string(OH) + "x" + std::to_string(OW) +
                                ", filters " + std::to_string(F));
  const int Nc = image->getDimSize(2);
  // The operands are widened before multiplying: an output of 70000 x 70000 has 4,900,000,000
  // positions, more than an int can count.
  const int64_t numPositions = static_cast<int64_t>(OH) * OW;
  const int64_t numKernelElems = static_cast<int64_t>(kh) * kw;
  const int64_t numColumns = numPositions * F;
  if (numKernelElems > INT_MAX || numColumns > INT_MAX || numKernelElems * numColumns * Nc > INT_MAX)
    throw std::invalid_argument("Image-to-column packing: the columns of " + std::to_string(numKernelElems) + " x " +
                                std::to_string(numColumns) + " x " + std::to_string(Nc) +
                                " values exceed the int range");
  // A 28 x 28 image with kernel 5 and stride 2 has 12 x 12 = 144 windows, so an output of 11 x 11
  // = 121 positions is refused. Fewer windows than positions is accepted, and the columns left
  // over stay zero.
  const int64_t numWindows = imageToColWindowCount(H, kh, sh) * imageToColWindowCount(W, kw, sw);
  if (numWindows > numPositions)
    throw std::invalid_argument("Image-to-column packing: the image has " + std::to_string(numWindows) +
                                " window positions but the convolution's output has only " +
                                std::to_string(numPositions) + " output positions");

  auto res = std::make_shared<DoubleTensor>(
      std::vector<int>{static_cast<int>(numKernelElems), static_cast<int>(numColumns), Nc});
  if (kh > H || kw > W)
    return res;
  DoubleTensor& R = *res;
  const int numRows = H;
  const int numCols = W;
  // d counts columns over windows and filters together, so it equals window index * F + f. With F
  // = 3 the second window fills columns 3, 4 and 5. The window count checked above keeps d below
  // numColumns.
  int d = 0;
  for (int row = 0; row + kh <= H; row += sh) {
    for (int col = 0; col + kw <= W; col += sw) {
      for (int f = 0; f < F; ++f) {
        // The window is flattened row by row: with kw = 5, the element at i = 2, j = 3 goes to row
        // 13.
        for (int i = 0; i < kh; ++i)
          for (int j = 0; j < kw; ++j) {
            always_assert(row + i < numRows);
            always_assert(col + j < numCols);
            for (int ch = 0; ch < Nc; ++ch)
              R.at(i * kw + j, d, ch) = image->at(row + i, col + j, ch);
          }
        ++d;
      }
    }
  }
  return res;
}

} // namespace orvane
