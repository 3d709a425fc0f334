#pragma once

#include "ai/metadata/TensorDimensionMapping.h"
#include "ai/nn/layers/Layer.h"
#include "ai/tc/NnDataShape.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/TTShape.h"

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

class CTileTensor;
class Graph;
class HeContext;
class NeuralNetContext;
class TTEncoder;
class TcNode;
class TileTensor;

/// HeLayer is the base of every encrypted network layer: it runs one node of the network's tensor
/// circuit on encrypted tile tensors. The network constructs it with the node type's constructor,
/// initialises it from the node (init), links it to its producers (initGraphInfo), then runs it
/// through forwardWrapper (and backwardWrapper when training).
///
/// What the base holds per input: the tile layout, chain index and dimension mapping that the
/// producer's node records (written by the network builder), and the input's plain shape; per
/// weight: the tile tensor (a slot may be null for an absent optional weight), its name, and
/// where a layer decrypts its weights its mapping and scale; the output's dimension mapping;
/// and, when training, the accumulated weight gradients.
///
/// Weights are tile tensors on the layer's context: encrypted when the node's parameters are,
/// else plaintext. With the profile's lazy mode LAZY_LOADING each weight lives in the file
/// "<lazy-load dir>/layer_id_<layer index>_weight_id_<weight index>" while asleep; a concrete
/// layer wakes a weight just before using it and puts it back to sleep right after
/// (wakeupWeights, sleepWeights), except under the configuration's extraLowMemory.
///
/// Layers keep references to the context and to the network context, which must outlive them;
/// they hold no locks and are used on the network's thread.
///
/// Saved form (save/load): the Layer fields, the input count N, N records (tile layout, chain
/// index, mapping, plain shape), the output mapping, the weight count W (at most
/// MAX_LOADED_WEIGHTS) and per weight a presence byte and the weight as a complete saved tile
/// tensor. Concrete layers with members of their own append them after the base body.
class HeLayer : public Layer
{
public:
  /// A list of encrypted inputs (or input gradients), one per input of the layer.
  using CTensors = std::vector<std::shared_ptr<const CTileTensor>>;

  /// Largest weight count that load accepts.
  static constexpr std::size_t MAX_LOADED_WEIGHTS = 10;

  /// A layer for node layerIndex with one null weight slot per name.
  HeLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex,
          const std::vector<std::string>& weightNames);

  /// Copies the node description and flags (weightsInitialized included) but not the graph
  /// (index 0, no producers), the weights (one null slot per name), the gradients, the weight
  /// mappings and scales, or the expected gradients.
  HeLayer(const HeLayer& other);
  ~HeLayer() override;

  // ---------------------------------------------------------------- the virtual interface

  /// Writes the saved form. Returns the bytes written.
  /// @throws the validateInitWeights errors.
  std::streamoff save(std::ostream& stream) const override;

  /// Reads the saved form into temporaries and takes it when complete. A loaded weight in lazy
  /// mode LAZY_LOADING is then put to sleep in the library's private lazy-load file. Returns the
  /// bytes read.
  /// @throws std::runtime_error "Layer index <i> read, this layer's is <j>";
  ///         "Unexpected number of inputs <n>, the layer's node has <m>" (checked
  ///         against the node in the network's circuit, 1 for an Input node, before anything is
  ///         allocated); "Unexpected number of weight tensors." when the count
  ///         differs from the weight slots; the reader's error for a count above
  ///         MAX_LOADED_WEIGHTS; "<Buffer|File> holds <the saved kind> where <the TileTensor kind> belongs inside a
  ///         saved object: ..." (SaveableHeader::describeUnexpectedPart); every reading error. The layer is then
  ///         unchanged.
  std::streamoff load(std::istream& stream) override;

  /// Builds the weights from the plain node; here only marks them initialised.
  virtual void loadWeightsFromPlain(const TcNode& node);

  /// Checks the expected input shapes against the input layouts and plain shapes, replacing a
  /// wholly incomplete one by getInputShapeForEncoding (first layer only).
  /// @throws as validateInit; assert_error "getTcNode().isFirstNode()" and the
  ///         validateInputShapeInInit assertions.
  virtual void validateInputShapesInInit();

  /// Checks one input layout per input shape of the node, each of the shape's order.
  /// @throws std::runtime_error "Node <type and name> has <n> and <m> shapes" for a count
  ///         mismatch; assert_error "inputLayouts.at(i).getOrigOrder() ==
  ///         layerSpec.inputShapes.at(i).getOrder()".
  virtual void validateInputLayouts(const TcNode& layerSpec) const;

  /// Returns a copy made by the copy constructor of the concrete class.
  virtual std::shared_ptr<HeLayer> shallowClone() const = 0;

  /// Initialises the layer from its node: initCommonInfo, then the weights.
  virtual void init(const TcNode& node) = 0;

  /// Returns whether only the output scale can affect the values a bootstrap sees (false here).
  virtual bool canOnlyOutputScaleAffectBootstrapVals() const;

  /// Computes the layer's output from its inputs.
  virtual void forward(const CTensors& inputs, CTileTensor& output) const = 0;

  /// Runs backward with its traces: zero weight gradients on first use, then the layer's
  /// backward, then, in debug mode (expected weight gradients set), the comparison of every present
  /// weight gradient with its expectation (tolerance 0.1).
  /// @throws assert_error "gradients.size() == numWeights", "weightLayouts.size() ==
  ///         numWeights", "weightScales.size() == numWeights" in debug mode; backward's errors;
  ///         TensorCircuitUtils::compareWithExpected's.
  virtual void backwardWrapper(const CTileTensor& outputGradient, const CTensors& inputs,
                               std::vector<std::shared_ptr<CTileTensor>>& inputGradients);

  /// Fills one gradient per input and adds the weight gradients (updateGradient).
  /// @throws the validateInitWeights errors; std::runtime_error "HeLayer::backward method not
  ///         implemented" here.
  virtual void backward(const CTileTensor& outputGradient, const CTensors& inputs,
                        std::vector<std::shared_ptr<CTileTensor>>& inputGradients);

  /// One step of gradient descent: every present weight becomes weight - learningRate * gradient, at the
  /// weight's chain index (bootstrapped first when the update fell below it; an asleep weight is
  /// woken to be added), sharing the gradient tensor; fresh zero gradients follow. Nothing (and
  /// no trace) when the layer never ran backward.
  /// @throws the tile operations' errors.
  virtual void updateWeights(double learningRate);

  /// Returns, per chain index, the number of tiles the weights hold there.
  /// @throws the validateInitWeights errors.
  virtual std::map<int, int> getUsedTiles() const;
  /// Returns, per chain index, how many of getUsedTiles' tiles are plaintext tiles holding one
  /// value in every slot (every dimension of tile size 1 or fully duplicated).
  /// @throws the validateInitWeights errors.
  virtual std::map<int, int> getUsedConstantTiles() const;

  /// Returns (bytes of the weights materialised only while the layer runs, bytes that stay
  /// resident): here the largest weight and, for LAZY_ENCODING, the raw values of all.
  /// @throws as getEstimatedMemoryUsageBytesForList.
  virtual std::pair<int64_t, int64_t> getEstimatedMemoryUsageBytes() const;

  /// Returns the tile layout in which the network input of input inputIndex is encoded: the
  /// layout's simple shape for the plain shape (an unknown batch size for batch 0).
  /// @throws as validateInit; std::out_of_range beyond the inputs; buildSimpleTtShape's errors.
  virtual TTShape getInputShapeForEncoding(int inputIndex) const;

  /// Returns the mapping of the output's original dimensions onto its packed dimensions.
  virtual TensorDimensionMapping calculateOutputLayout(const TcNode& node) const = 0;

  /// Removes confidential data; here only checks the layer is initialised.
  /// @throws as validateInit.
  virtual void removeConfidentialInfo();

  // ---------------------------------------------------------------- initialisation and graph

  /// The common initialisation: marks the layer initialised, takes the node's name, checks the
  /// per-feature scale settings, takes one expected input (tile layout, chain index, mapping)
  /// per producer node, or the node's own output for an Input node, and the plain input shapes,
  /// checks the input layouts and, when computeOutputLayout, computes the output layout.
  /// @throws assert_error "layerSpec.perFeatureScalesPropagation == NO_PROPAGATION",
  ///         "layerSpec.inputPerFeatureScaleFactors.empty()",
  ///         "layerSpec.outputPerFeatureScaleFactors.empty()"; validateInputChainIndex's,
  ///         validateInputLayouts' and calculateOutputLayout's errors.
  void initCommonInfo(const TcNode& layerSpec, bool computeOutputLayout);

  /// Sets the graph index and links the producers: layers[j] for every inbound node j of index.
  /// @throws std::out_of_range for a producer without a layer.
  void initGraphInfo(int index, const Graph& graph, const std::vector<std::shared_ptr<HeLayer>>& layers);

  /// Returns the chain index expected of an input recorded at chainIndex: -1 on a context
  /// without explicit chain indexes, else chainIndex, the top chain index for -1.
  /// @throws std::invalid_argument "Illegal chain index value <c> where max is <top>".
  int validateInputChainIndex(int chainIndex) const;

  /// Checks the inputs of a forward pass: their number, that each is non-null and on the layer's
  /// context (all before anything else), then each one's chain index (unless the context manages
  /// chain indexes) and shape.
  /// @throws as validateInit and validateNumInputs; std::invalid_argument "Neural network layer
  ///         input <i> is null", "operand belongs to another context", "Mismatching chain index
  ///         of input, expecting <e>, got <a>"; validateInputShapeInForward's errors.
  void validateInputs(const CTensors& inputs) const;

  /// Checks an input's shape against the expected one: equal order; equal dimensions but the
  /// last; the last (batch) dimension equal too with a fixed batch size, else of equal tile size
  /// and interleaving (a batch of fewer samples in the same tiles passes).
  /// @throws std::invalid_argument (reported with the expected shape) "Mismatching number of
  ///         dimensions of input", "Input shape does not equal expected at dim <i>", "Input shape
  ///         does not equal expected at batch dim (last dim): expecting the same tile sizes, num
  ///         duplicated and interleaved".
  static void validateInputShapeInForward(const TTShape& actual, const TTShape& expected, bool fixedBatchSize);

  /// Checks that a tile layout holds a plain shape under a mapping: orders agree; each original
  /// dimension fills its packed dimensions (the unfixed batch exactly one, not duplicated); each
  /// packed dimension is fully duplicated or not at all, and used or of original size 1.
  /// @throws assert_error with the failing condition.
  static void validateInputShapeInInit(const TensorDimensionMapping& layout, const TTShape& shape,
                                       const NnDataShape& plainShape);

  /// Replaces every wholly incomplete expected input shape by getInputShapeForEncoding.
  /// @throws assert_error "getTcNode().isFirstNode()" for a layer not fed by the network input.
  void handleIncompleteInputShapes();

  // ---------------------------------------------------------------- running

  /// Runs forward with its traces (verbosity above 0, not on the empty simulation context).
  /// @throws forward's errors.
  void forwardWrapper(const CTensors& inputs, CTileTensor& output) const;

  // ---------------------------------------------------------------- weights

  /// Returns a new encoder on the layer's context in the profile's lazy mode.
  /// @throws as validateInit; the network context's "neuralNet != NULL"; the profile guard.
  std::shared_ptr<TTEncoder> getEncoder() const;

  /// Returns a new weight holding values in shape at chainIndex: encrypted when the node's
  /// parameters are, else plaintext; lazily encoded or loaded from getWeightLazyLoadFile
  /// (weightIndex) by the profile's lazy mode. The caller stores it.
  /// @throws as getEncoder; the encoder's errors.
  std::shared_ptr<TileTensor> buildWeight(const TTShape& shape, const DoubleTensor& values, int chainIndex,
                                          int weightIndex) const;

  /// Returns "<profile's lazy-load dir>/layer_id_<layer index>_weight_id_<weightIndex>".
  std::string getWeightLazyLoadFile(int weightIndex) const;

  /// Wake a weight up / put it to sleep: nothing for a null weight, in lazy mode NONE or under
  /// extraLowMemory.
  /// @throws the tile tensor's wakeup and sleep errors.
  void wakeupWeights(const std::shared_ptr<TileTensor>& w) const;
  void sleepWeights(const std::shared_ptr<TileTensor>& w) const;

  /// Reads one weight saved as a tile tensor on the layer's context into w.
  /// @throws std::runtime_error "<Buffer|File> holds <the saved kind> where <the TileTensor kind> belongs inside a
  /// saved object: ..." (SaveableHeader::describeUnexpectedPart); the loading errors.
  void loadWeight(std::shared_ptr<TileTensor>& w, std::istream& stream) const;

  /// Returns the chain index at which to encode a weight that meets an input at chainIndex: on a
  /// context that bootstraps automatically, chainIndex raised by (after - min) while it is below
  /// the minimal chain index for bootstrapping (or equal to it, when strict); else chainIndex.
  /// @throws assert_error "after > min" for a bootstrap that gains no chain index.
  int getAdjustedWeightCi(int chainIndex, bool strict) const;

  // ---------------------------------------------------------------- training

  /// Makes one zero gradient per weight, encrypted at the top chain index in the weight's shape;
  /// an absent weight's gradient slot stays null.
  /// @throws the encoder's errors.
  void resetGradients();

  /// Adds update into gradient index.
  /// @throws std::out_of_range beyond the gradients; assert_error "gradients.at(index) != nullptr"
  ///         for an absent weight's slot,
  ///         "update.getShape().isCompatible(gradients.at(index)->getShape(), ADDITIVE_ACTION_TYPE)".
  void updateGradient(int index, const CTileTensor& update);

  // ---------------------------------------------------------------- decryption and accounting

  /// Refuses a layer whose weights decryptDecode cannot write into the plain node dst: dst names
  /// more weights than the layer has slots, a weight lies in a slot beyond dst's names, or a slot
  /// has no mapping or scale (the layer keeps its weights folded or packed for its own
  /// algorithm, e.g. interleaved convolutions and batch normalisation).
  /// @throws std::runtime_error "Cannot decrypt the weights of layer <type and name>: ...".
  void validateDecryptDecode(const TcNode& dst) const;

  /// Writes every weight, decrypted and brought to its logical form by its mapping and scale,
  /// into the plain node dst (an absent weight is skipped; dst may name fewer weights than the
  /// layer has slots when the slots beyond its names are absent, e.g. no bias).
  /// @throws validateDecryptDecode's errors; the decryption's errors.
  void decryptDecode(TcNode& dst) const;

  /// Adds w's tiles at its chain index to tiles (nothing for a null w).
  void addUsedTilesCount(std::map<int, int>& tiles, const std::shared_ptr<const TileTensor>& w) const;
  /// Adds w's tiles to tiles[chain index] when w is a plaintext tensor of one value per tile.
  void addUsedConstantTilesCount(std::map<int, int>& tiles, const std::shared_ptr<const TileTensor>& w) const;

  /// Returns (first, second) over the non-null tensors of list: first the sum (sumAll) or the
  /// largest of their sizes (tile size at their chain index times their tiles), second 8 bytes
  /// per original slot under LAZY_ENCODING. Sizes are the estimates of the EmptyContext.
  /// @throws the validateInitWeights errors; assert_error
  ///         "getNeuralNetContext().getNeuralNet().getProfile().getLazyMode() != NONE";
  ///         std::bad_cast on another context; std::out_of_range for a size the measures lack.
  std::pair<int64_t, int64_t> getEstimatedMemoryUsageBytesForList(const std::vector<std::shared_ptr<TileTensor>>& list,
                                                                  bool sumAll) const;

  /// Returns (0, the size of getUsedTiles): for layers whose weights stay awake.
  /// @throws as getEstimatedMemoryUsageBytesForList.
  std::pair<int64_t, int64_t> getEstimatedMemoryUsageBytesAlwaysAwakeLayer() const;

  // ---------------------------------------------------------------- traces (standard output)

  /// Returns whether NeuralNetConfig::verbosity is above 0 (isVerbose) or 4 (isExtraVerbose) and
  /// the context is not the empty simulation context.
  bool isVerbose() const;
  bool isExtraVerbose() const;

  /// When verbose: an empty line and "=== [<title>] Starting node <index>: <type and name>".
  void printNodeInfo(const std::string& title) const;
  /// When verbose: "<n> Inputs[ gradients]:", then per input its summary titled "   From <source>"
  /// ("NN Input" for the first layer), its mapping line and, at verbosity 4, its logical tensor
  /// ("unknown" when it cannot be shown).
  void printInputsInfo(const CTensors& inputs, bool gradients) const;
  /// When verbose and the layer has weight slots: "<n> Weight tensors:", then per weight its
  /// summary, mapping line and, at verbosity 4, logical tensor.
  void printWeightsInfo() const;
  /// When verbose: the output's summary titled "   Output[ gradient]", mapping line and, at
  /// verbosity 4, logical tensor.
  void printOutputInfo(const CTileTensor& output, bool gradient) const;
  /// When verbose and gradients exist: "<n> Weight gradients:", then per gradient its summary,
  /// the weight's mapping line and, at verbosity 4, its logical tensor.
  void printWeightsGradientsInfo() const;
  /// Prints "<label>: TT-Mapping=<mapping> logical-shape=<shape> scale=<scale>", "unknown" for a
  /// missing mapping or a scale of 0 or less.
  void printTensorMetadata(const std::string& label, const TensorDimensionMapping* mapping, const TTShape& shape,
                           double scale) const;

  // ---------------------------------------------------------------- accessors

  const HeContext& getHeContext() const { return he; }
  int getIndex() const { return index; }
  const std::vector<std::shared_ptr<HeLayer>>& getInputLayers() const { return inputLayers; }
  const std::vector<TTShape>& getExpectedInputsShapes() const { return expectedInputsShapes; }
  const std::vector<int>& getInputChainIndexes() const { return inputChainIndexes; }
  const std::vector<NnDataShape>& getInputPlainShapes() const { return inputPlainShapes; }
  const std::vector<std::shared_ptr<TileTensor>>& getWeights() const { return weights; }
  const std::vector<std::string>& getWeightNames() const { return weightNames; }
  const std::vector<std::shared_ptr<CTileTensor>>& getGradients() const { return gradients; }
  const std::vector<TensorDimensionMapping>& getWeightLayouts() const { return weightLayouts; }
  const std::vector<double>& getWeightScales() const { return weightScales; }
  /// Sets the expected plain gradient of each weight (debug mode of training).
  void setExpectedWeightsGradients(const std::vector<DoubleTensor>& expected) { expectedWeightsGradients = expected; }

  /// @throws as validateInit.
  std::vector<TensorDimensionMapping> getInputLayouts() const;
  /// @throws as validateInit.
  TensorDimensionMapping getOutputLayout() const;
  /// Returns the output tile layout recorded in the node.
  const TTShape& getOutputShape() const;
  /// Returns the mode name of the network's circuit configuration.
  const std::string& getMode() const;

protected:
  const HeContext& he;
  int index = 0;
  std::vector<std::shared_ptr<HeLayer>> inputLayers;
  std::vector<TTShape> expectedInputsShapes;
  std::vector<int> inputChainIndexes;
  std::vector<TensorDimensionMapping> inputLayouts;
  std::vector<NnDataShape> inputPlainShapes;
  std::vector<std::shared_ptr<CTileTensor>> gradients;
  std::vector<std::shared_ptr<TileTensor>> weights;
  std::vector<std::string> weightNames;
  std::vector<TensorDimensionMapping> weightLayouts;
  std::vector<double> weightScales;
  TensorDimensionMapping outputLayout;
  std::vector<DoubleTensor> expectedWeightsGradients;

  /// Takes what HeLayer::load read into loaded, a copy of this layer (the saved fields, inputs,
  /// output layout and weights): a derived load reads the base body into a copy, then its own
  /// fields, and changes this layer only when all of it was read.
  void takeLoadedBase(HeLayer& loaded);

private:
  // tileSizeAt returns the measured size of one weight tile at chainIndex of an EmptyContext
  // whose chain indexes are offset from the measured context's.
  int64_t tileSizeAt(const std::map<std::string, long long>& measures, int offset, int chainIndex) const;
};

} // namespace orvane
