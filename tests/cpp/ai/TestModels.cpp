/*
 * Runs one linear scorer in two forms, over plain tensors and over tile tensors of ciphertexts,
 * and builds the contexts, profiles and samples that exercise them. The content travels as JSON
 * text into the plain model, and the twin copies it from there, so the plain model must be
 * initialised first. The twin then derives its output metadata and its weights from the content
 * and the profile. Whether encryptedWeights is set afterwards decides how the forward pass
 * multiplies. Saving and loading use a binary form of the content, and loading prepares the
 * weights again.
 */
#include "TestModels.h"

#include "ai/model/HeModelAbort.h"
#include "hebase/BootstrapConfig.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/JsonWrapper.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/PTileTensor.h"
#include "math/tile/TTEncoder.h"

#include <numeric>
#include <sstream>
#include <stdexcept>

namespace orvane::test {

namespace {

// The constant exists for its initialiser, which registers the loader during static
// initialisation. The key has to equal what getClassNameImpl returns, or a saved twin could not be
// matched to this loader.
const bool testLinearLoaderRegistered = Saveable::internalRegisterSaveable(
    "TestLinear", [](const HeContext& he, const SaveableHeader& header, std::istream& stream) {
      auto obj = std::make_shared<TestLinearHe>(he);
      // The header has already been read from the stream at this point, so the object continues
      // with what follows it.
      obj->loadAfterLoadingHeader(stream, header);
      return std::static_pointer_cast<Saveable>(obj);
    });

// The weights as a [1, F] tensor.
DoubleTensor weightsTensor(const std::vector<double>& weights)
{
  DoubleTensor w({1, static_cast<int>(weights.size())});
  w.init(weights);
  return w;
}

// The "modes" text of a mode list: per mode "name:tileDims:inputsBatchDim:outputsBatchDim:
// minNumSlotsInTile:degenerate dims joined by ','", modes joined by '|' (-1: no batch dimension).
std::string testModesToText(const std::vector<ModelMode>& modes)
{
  // For example, a mode "A" with tileDims 2, both batch dimensions 0, minNumSlotsInTile 8 and
  // degenerate dims {0, 1} becomes "A:2:0:0:8:0,1". Nothing is escaped, so a name must contain
  // neither ':' nor '|'.
  std::string res;
  for (const ModelMode& m : modes) {
    // Each mode adds at least its colons, so res is empty only before the first one.
    if (!res.empty())
      res += "|";
    res += m.name + ":" + std::to_string(m.tileDims) + ":" + std::to_string(m.inputsBatchDim.value_or(-1)) + ":" +
           std::to_string(m.outputsBatchDim.value_or(-1)) + ":" + std::to_string(m.minNumSlotsInTile) + ":";
    for (std::size_t i = 0; i < m.degenerateDims.size(); ++i) {
      if (i > 0)
        res += ',';
      res += std::to_string(m.degenerateDims[i]);
    }
  }
  return res;
}

// splitTestModeText returns the parts of text between the separators (one empty part for empty text).
std::vector<std::string> splitTestModeText(const std::string& text, char separator)
{
  std::vector<std::string> res;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator))
    res.push_back(part);
  // getline yields no final part after a trailing separator: "a:b:" gives just "a" and "b". The
  // missing empty part is added here, so a mode without degenerate dims still splits into six
  // fields. For empty text the first test holds, and back() is not called on an empty string.
  if (res.empty() || text.back() == separator)
    res.emplace_back();
  return res;
}

std::vector<ModelMode> testModesFromText(const std::string& text)
{
  std::vector<ModelMode> res;
  for (const std::string& item : splitTestModeText(text, '|')) {
    const std::vector<std::string> fields = splitTestModeText(item, ':');
    if (fields.size() != 6)
      throw std::invalid_argument("TestLinearPlain: a mode needs six fields, got \"" + item + "\"");
    ModelMode m;
    m.name = fields[0];
    m.tileDims = std::stoi(fields[1]);
    // A negative number leaves the optional unset, the reverse of the value_or(-1) used when
    // writing.
    if (std::stoi(fields[2]) >= 0)
      m.inputsBatchDim = std::stoi(fields[2]);
    if (std::stoi(fields[3]) >= 0)
      m.outputsBatchDim = std::stoi(fields[3]);
    m.minNumSlotsInTile = std::stoi(fields[4]);
    // Splitting an empty field would return one empty part, on which std::stoi throws.
    if (!fields[5].empty())
      for (const std::string& d : splitTestModeText(fields[5], ','))
        m.degenerateDims.push_back(std::stoi(d));
    res.push_back(m);
  }
  return res;
}

} // namespace

std::string TestLinearContent::toJson() const
{
  std::ostringstream out;
  // Seventeen significant digits let a double survive the trip through text unchanged; the
  // stream's default of six would alter weights.
  out.precision(17);
  out << "{\"weights\": [";
  for (std::size_t i = 0; i < weights.size(); ++i)
    out << (i > 0 ? ", " : "") << weights[i];
  out << "], \"bias\": " << bias << ", \"inputs\": " << numInputs << ", \"depth\": " << extraDepth
      << ", \"scale\": " << scale;
  // This and the later optional keys are written only when set, and doInit keeps the default for a
  // key that is absent.
  if (batchSize)
    out << ", \"batchSize\": " << *batchSize;
  if (!modes.empty())
    out << ", \"modes\": \"" << testModesToText(modes) << "\"";
  if (topChainIndexWeights)
    out << ", \"topChainIndexWeights\": true";
  if (refusedFeatureTileSize)
    out << ", \"refusedFeatureTileSize\": " << *refusedFeatureTileSize;
  out << "}";
  return out.str();
}

// ---------------------------------------------------------------- TestLinearPlain

void TestLinearPlain::doInit(const PlainModelHyperParams& hp, const Streams& streams,
                             const std::vector<std::string>& fileNames)
{
  // The length test comes before substr because size() is unsigned: for a shorter name, size() - 5
  // would wrap to a huge position and substr would throw std::out_of_range instead.
  if (fileNames.size() != 1 || fileNames[0].size() < 5 || fileNames[0].substr(fileNames[0].size() - 5) != JSON)
    throw std::invalid_argument("TestLinearPlain reads a single " + JSON + " file");
  JsonWrapper jw;
  jw.load(*streams.at(0));
  // Values are gathered in a local and assigned to content only after the checks, so a failed read
  // leaves the previous content in place.
  TestLinearContent read;
  read.weights = jw.getDoubleArray("weights");
  read.bias = jw.getDouble("bias");
  if (jw.doesKeyExist("inputs"))
    read.numInputs = jw.getInt("inputs");
  if (jw.doesKeyExist("depth"))
    read.extraDepth = jw.getInt("depth");
  if (jw.doesKeyExist("scale"))
    read.scale = jw.getDouble("scale");
  if (jw.doesKeyExist("batchSize"))
    read.batchSize = jw.getInt("batchSize");
  if (jw.doesKeyExist("modes"))
    read.modes = testModesFromText(jw.getString("modes"));
  if (jw.doesKeyExist("topChainIndexWeights"))
    read.topChainIndexWeights = jw.getBool("topChainIndexWeights");
  if (jw.doesKeyExist("refusedFeatureTileSize"))
    read.refusedFeatureTileSize = jw.getInt("refusedFeatureTileSize");
  if (read.weights.empty() || read.numInputs < 1 || read.numInputs > 2)
    throw std::invalid_argument("TestLinearPlain: no weights, or a number of inputs other than 1 and 2");
  content = read;
}

const TestLinearContent& TestLinearPlain::getContent() const
{
  validateInit();
  return content;
}

std::vector<PlainTensorMetadata> TestLinearPlain::getInputsPlainTensorMetadata() const
{
  // A batch size of -1 leaves the number of samples open.
  const int n = content.batchSize.value_or(-1);
  const int features = static_cast<int>(content.weights.size());
  // Fit mode takes samples and labels whatever numInputs says; numInputs counts only the
  // prediction inputs.
  if (isFitMode())
    return {PlainTensorMetadata({n, features}, true, 0), PlainTensorMetadata({n, 1}, true, 0)};
  return std::vector<PlainTensorMetadata>(content.numInputs, PlainTensorMetadata({n, features}, true, 0));
}

std::shared_ptr<HeModel> TestLinearPlain::getEmptyHeModel(const HeContext& he) const
{
  return std::make_shared<TestLinearHe>(he);
}

PlainModel::Tensors TestLinearPlain::predictImpl(const Tensors& inputs) const
{
  // With weights {1, 2}, bias 0.5 and a sample {3, 4}, the result is 0.5 + 3 + 8 = 11.5. Two
  // inputs share the same weights, so adding their products here equals the twin's way of adding
  // the inputs first and multiplying once.
  const int n = inputs[0]->getDimSize(0);
  const int features = static_cast<int>(content.weights.size());
  auto y = std::make_shared<DoubleTensor>(std::vector<int>{n, 1});
  for (int s = 0; s < n; ++s) {
    double sum = content.bias;
    for (int f = 0; f < features; ++f)
      for (int in = 0; in < content.numInputs; ++in)
        sum += inputs[in]->at(s, f) * content.weights[f];
    y->at(s, 0) = sum;
  }
  return {y};
}

void TestLinearPlain::fitImpl(const Tensors& inputs)
{
  ++fitCalls;
  // One gradient step of the mean squared error.
  const DoubleTensor& x = *inputs[0];
  const DoubleTensor& labels = *inputs[1];
  const int n = x.getDimSize(0);
  const int features = static_cast<int>(content.weights.size());
  const double rate = getHyperParams().fitHyperParams.learningRate;
  std::vector<double> gradient(features, 0.0);
  double biasGradient = 0;
  for (int s = 0; s < n; ++s) {
    // err is the prediction minus the label, so a prediction that is too high pushes the weights
    // down for positive samples.
    double err = content.bias - labels.at(s, 0);
    for (int f = 0; f < features; ++f)
      err += x.at(s, f) * content.weights[f];
    for (int f = 0; f < features; ++f)
      gradient[f] += err * x.at(s, f) / n;
    biasGradient += err / n;
  }
  // The update waits until the whole batch is summed, so every sample is scored with the same
  // weights. The step has no factor 2. With weight 0, bias 0, one sample x = 2, label 4 and rate
  // 0.1, err is -4 and the gradient -8, so the weight becomes 0.8 and the bias 0.4.
  for (int f = 0; f < features; ++f)
    content.weights[f] -= rate * gradient[f];
  content.bias -= rate * biasGradient;
}

// ---------------------------------------------------------------- TestLinearHe

std::vector<ModelMode> TestLinearHe::getModelModes(const PlainModel& plain) const
{
  // The pointer form of dynamic_cast gives null for another model type, which then gets the two
  // default modes instead of an exception.
  const auto* linear = dynamic_cast<const TestLinearPlain*>(&plain);
  if (linear != nullptr && !linear->getContent().modes.empty())
    return linear->getContent().modes;
  ModelMode regular;
  regular.name = "Default";
  regular.tileDims = 2;
  regular.inputsBatchDim = 0;
  regular.outputsBatchDim = 0;
  ModelMode degenerate = regular;
  degenerate.name = "Degenerate";
  degenerate.degenerateDims = {0};
  return {regular, degenerate};
}

void TestLinearHe::init(const PlainModel& plain, const HeProfile& profile, const Tensors& inputs)
{
  const auto* linear = dynamic_cast<const TestLinearPlain*>(&plain);
  if (linear == nullptr)
    throw std::invalid_argument("TestLinearHe needs a TestLinearPlain");
  content = linear->getContent();
  const int featureTileSize = profile.getTileLayout().getDim(1).getTileSize();
  // Comparing an unset optional with an int is false, so without the knob no layout is refused.
  if (content.refusedFeatureTileSize == featureTileSize)
    throw std::invalid_argument("TestLinearHe refuses feature tiles of " + std::to_string(featureTileSize));
  // The input metadata must be filled before init runs: this loop only adjusts entries, and at(0)
  // below throws on an empty list.
  for (HeTensorMetadata& m : inputsHeTensorMetadata)
    m.scaleFactor = content.scale;
  // Layouts of more than two dimensions: the dimensions after the features hold one copy.
  const int order = profile.getTileLayout().getNumDims();
  // An order of 4 gives {0, 1, -1, -1}, where -1 marks a packed dimension with no original one.
  // The at() calls throw for a layout of fewer than two dimensions.
  std::vector<int> packedToOriginal(order, -1);
  packedToOriginal.at(0) = 0;
  packedToOriginal.at(1) = 1;
  if (order > 2)
    for (HeTensorMetadata& m : inputsHeTensorMetadata)
      m.tensorDimensionMapping = TensorDimensionMapping::createFromPerm(packedToOriginal);
  if (!fitMode) {
    HeTensorMetadata output;
    output.plainTensorMetadata = PlainTensorMetadata({content.batchSize.value_or(-1), 1}, true, 0);
    output.ttShape = profile.getTileLayout();
    // The output keeps the tile sizes of the layout, but the sum over the features leaves a single
    // value per sample.
    output.ttShape.getDim(1).setOriginalSize(1);
    if (content.batchSize)
      output.ttShape.getDim(0).setOriginalSize(*content.batchSize);
    for (int d = 2; d < order; ++d)
      output.ttShape.getDim(d).setOriginalSize(1);
    if (order > 2)
      output.tensorDimensionMapping = TensorDimensionMapping::createFromPerm(packedToOriginal);
    // This has to match what predictImpl consumes: one index for the product with the weights and
    // one per extra round. Inputs at index 6 with extraDepth 2 give outputs at 6 - 1 - 2 = 3.
    output.chainIndex = inputsHeTensorMetadata.at(0).chainIndex - 1 - content.extraDepth;
    output.scaleFactor = content.scale;
    outputsHeTensorMetadata = {output};
  }
  // Runs last because it needs the content copied above.
  buildWeights();
}

void TestLinearHe::buildWeights()
{
  // Clearing first means a profile without model encryption leaves the pointer null, which
  // predictImpl and decryptDecode test. It also drops weights from an earlier init.
  encryptedWeights.reset();
  if (!profile.getIsModelEncrypted())
    return;
  const TTEncoder encoder(*he);
  encryptedWeights = std::make_shared<CTileTensor>(*he);
  // The weights have size 1 along the samples; duplicating that dimension lets one copy multiply
  // every sample in a tile.
  encoder.encodeEncrypt(*encryptedWeights, profile.getTileLayout().getWithDuplicatedDim(0),
                        weightsAt(profile.getTileLayout().getNumDims()), weightsChainIndex());
}

int TestLinearHe::weightsChainIndex() const
{
  return content.topChainIndexWeights ? he->getTopChainIndex() : profile.getBaseChainIndex();
}

DoubleTensor TestLinearHe::weightsAt(int order) const
{
  DoubleTensor w = weightsTensor(content.weights);
  if (order > 2) {
    std::vector<int> shape(order, 1);
    shape[1] = static_cast<int>(content.weights.size());
    // Five weights at order 4 become shape [1, 5, 1, 1]. The added dimensions have size 1, so the
    // number of elements stays the same.
    w.reshape(shape);
  }
  return w;
}

std::map<int32_t, int32_t> TestLinearHe::getUsedTiles() const
{
  validateInit();
  const TTShape shape = profile.getTileLayout().getWithDuplicatedDim(0);
  TTShape complete = shape;
  // The count depends on the number of features, so that size is set on a copy of the layout
  // first. The key is the same chain index at which buildWeights encrypts.
  complete.getDim(1).setOriginalSize(static_cast<int>(content.weights.size()));
  return {{weightsChainIndex(), complete.getNumUsedTiles()}};
}

std::shared_ptr<PlainModel> TestLinearHe::getPlainModel() const { return std::make_shared<TestLinearPlain>(); }

std::shared_ptr<PlainModel> TestLinearHe::decryptDecode() const
{
  // Only a model initialised for training has something to decrypt; the rest is the base's.
  if (!isInitialized() || !fitMode)
    return HeModel::decryptDecode();
  // Starting from a copy keeps the bias and the options. With no encrypted weights, the copied
  // plain ones are returned as they are.
  TestLinearContent trained = content;
  if (encryptedWeights) {
    // Every dimension but the features' has original size 1: the values are the weights in order.
    const std::vector<double> w = TTEncoder(*he).decryptDecodeDouble(*encryptedWeights).getFlattened();
    for (std::size_t f = 0; f < trained.weights.size(); ++f)
      trained.weights[f] = w.at(f);
  }
  return makeTestLinearPlain(trained, hyperParams);
}

std::vector<std::shared_ptr<CTileTensor>> TestLinearHe::predictImpl(const CTensors& inputs) const
{
  // The steps below change x in place, so they work on a new tensor rather than on the caller's
  // input.
  auto x = std::make_shared<CTileTensor>(*inputs[0]);
  if (inputs.size() > 1)
    x->add(*inputs[1]);
  lastPredictBatchSize = x->getShape().getDim(0).getOriginalSize();
  if (encryptedWeights) {
    // Matching the chain index modifies the tensor, so a local copy is used and encryptedWeights
    // keeps its own index for the next pass.
    CTileTensor w(*encryptedWeights);
    w.setChainIndex(x->getChainIndex());
    x->multiply(w);
  } else {
    PTileTensor w(*he);
    // Plain weights are encoded for each pass directly at the index of x, so they need no later
    // adjustment.
    TTEncoder(*he).encode(w, profile.getTileLayout().getWithDuplicatedDim(0),
                          weightsAt(profile.getTileLayout().getNumDims()), x->getChainIndex());
    x->multiplyPlain(w);
  }
  // The product is elementwise; summing dimension 1 turns it into one dot product per sample.
  x->sumOverDim(1);
  for (int i = 0; i < content.extraDepth; ++i) {
    // Multiplying by 1.0 keeps the values and serves only to use up chain indexes, as the output
    // metadata set in init expects.
    x->multiplyScalar(1.0);
    if (he->wasAbortFlagRaised())
      throw HeModelAbort();
  }
  // Inputs and outputs are declared with scaleFactor content.scale, so the bias must be scaled
  // alike: bias 3 at scale 0.5 adds 1.5.
  x->addScalar(content.bias * content.scale, false);
  return {x};
}

void TestLinearHe::fitImpl(const CTensors& inputs)
{
  ++fitCalls;
  // Stores how many batch ends preceded this call. Two calls, a batch end and a third call record
  // 0, 0, 1. The weights are not changed.
  fitBatchEndsBefore.push_back(fitBatchEnds);
}

void TestLinearHe::saveImpl(std::ostream& stream) const
{
  // The base part goes first, and the fields after it carry no names or tags, so loadImpl must
  // read them in exactly this order and with the same types.
  HeModel::saveImpl(stream);
  // A circuit model never ran init: its content stays empty and its circuit holds the weights.
  validateAnyInit();
  BinIoUtils::writeDoubleVector(stream, content.weights);
  BinIoUtils::writeDouble(stream, content.bias);
  BinIoUtils::writeInt32(stream, content.numInputs);
  BinIoUtils::writeInt32(stream, content.extraDepth);
  BinIoUtils::writeDouble(stream, content.scale);
  BinIoUtils::writeOptionalDimInt(stream, content.batchSize);
}

void TestLinearHe::loadImpl(std::istream& stream)
{
  HeModel::loadImpl(stream);
  TestLinearContent read;
  read.weights = BinIoUtils::readDoubleVector(stream, 100000);
  read.bias = BinIoUtils::readDouble(stream);
  // Accepts the same range as doInit, so a loaded twin cannot have a number of inputs that the
  // plain model would refuse.
  read.numInputs = BinIoUtils::readInt32Checked(stream, 1, 2);
  read.extraDepth = BinIoUtils::readInt32Checked(stream, 0, 1000);
  read.scale = BinIoUtils::readDouble(stream);
  read.batchSize = BinIoUtils::readOptionalDimInt(stream);
  content = read;
  // Must follow both the base load, which comes before the profile is used, and the assignment of
  // content. A circuit model has no weights here to prepare.
  if (!getIsCircuitOptimization())
    buildWeights();
}

// ---------------------------------------------------------------- helpers

std::shared_ptr<TestLinearPlain> makeTestLinearPlain(const TestLinearContent& content, const PlainModelHyperParams& hp)
{
  auto plain = std::make_shared<TestLinearPlain>();
  // Passing the content through its JSON text uses the same parsing and checks as a real file, so
  // invalid content throws here. The name is there to satisfy the suffix test in doInit.
  plain->init(hp, {std::make_shared<std::istringstream>(content.toJson())}, {"model.json"});
  return plain;
}

std::vector<std::shared_ptr<const DoubleTensor>> plainPredict(const PlainModel& plain,
                                                              const std::vector<DoubleTensor>& inputs)
{
  PlainModel::Tensors in;
  for (const DoubleTensor& t : inputs)
    in.push_back(std::make_shared<DoubleTensor>(t));
  return plain.predict(in);
}

std::shared_ptr<HeContext> testMockup(int slots, int depth)
{
  return HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(slots, depth, 40, 10));
}

std::shared_ptr<HeContext> testBootstrappableMockup(int slots, int depth, int targetChainIndex, int minChainIndex)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(slots, depth, 40, 10);
  // The bootstrap settings belong to the requirement and so must be in place before the context is
  // created from it.
  req.bootstrappable = true;
  BootstrapConfig bs;
  bs.targetChainIndex = targetChainIndex;
  bs.minChainIndexForBootstrapping = minChainIndex;
  req.bootstrapConfig = bs;
  return HeContext::create("Mockup_Mockup", req);
}

std::shared_ptr<HeContext> testSeal(int slots, int depth)
{
  return HeContext::create("SEAL_CKKS", HeConfigRequirement::insecure(slots, depth, 40, 20));
}

std::shared_ptr<EmptyContext> testEmpty(int slots, int depth)
{
  // Built directly rather than through HeContext::create, so callers get the concrete type.
  auto he = std::make_shared<EmptyContext>();
  he->init(HeConfigRequirement::insecure(slots, depth, 40, 10));
  return he;
}

HeProfile testProfile(const HeContext& he, int batchTile, int featureTile, const std::string& modeName, bool encrypted,
                      LazyMode lazyMode)
{
  return HeProfile::createForTest(he.getHeConfigRequirement(), TTShape({batchTile, featureTile}), modeName, 0,
                                  encrypted, false, lazyMode, he.getContextFileHeaderCode());
}

HeProfile testCircuitProfile(const HeContext& he, int batchTile, int featureTile, bool encrypted,
                             const std::string& strategy, int threads, int gpuWorkers)
{
  HeProfile p = HeProfile::createForTest(he.getHeConfigRequirement(), TTShape({batchTile, featureTile}), "Default", 0,
                                         encrypted, true, NONE, he.getContextFileHeaderCode());
  // The runner settings have no setter: they travel through the profile's text form.
  JsonWrapper jw;
  // The profile is written out, three keys are overwritten and the text is parsed back into the
  // same object, so the other settings must survive that round trip.
  jw.load(p.toString());
  jw.setString("circuit_scheduling_strategy", strategy);
  jw.setInt("circuit_num_threads", threads);
  jw.setInt("circuit_gpu_workers", gpuWorkers);
  p.fromString(jw.toString());
  return p;
}

DoubleTensor testSamples(int n, int features, double offset)
{
  DoubleTensor t({n, features});
  std::vector<double> vals(t.size());
  // Values rise in steps of 0.01 from offset - 0.3 to offset + 0.66 and start again after 97
  // entries, which keeps them small for any tensor size and gives both signs at offset 0 once
  // there are more than 31 entries.
  for (std::size_t i = 0; i < vals.size(); ++i)
    vals[i] = offset + 0.01 * static_cast<double>(i % 97) - 0.3;
  t.init(vals);
  return t;
}

} // namespace orvane::test
