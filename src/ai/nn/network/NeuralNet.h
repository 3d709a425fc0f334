#pragma once

#include "ai/model/HeModel.h"
#include "ai/tc/NeuralNetContext.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/NodeType.h"
#include "math/tensor/DoubleTensor.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

class HeLayer;
class LazyLoadDirectory;
class NeuralNetPlain;
class NnDataShape;
class TcNode;
class TensorDimensionMapping;

/// NeuralNet is the encrypted neural network: an HeModel whose computation is its own copy of
/// the plain network's tensor circuit, with one encrypted layer (HeLayer) per circuit node; the
/// layer at index i implements node i. The network context links the layers to the circuit, the
/// configuration and this model (the profile, the lazy mode); the model owns all three, so it
/// outlives its layers.
///
/// Life: constructed empty on a context; initialised from a NeuralNetPlain and a profile (init,
/// through HeModel::encode or encodeEncrypt), or loaded ("NeuralNet" in the loader registry).
/// Prediction walks the nodes in topological order and releases every intermediate output after
/// its last consumer; training (transformer mode only) runs a forward pass, the mean-squared-error
/// gradient and a backward pass, and applies the accumulated gradients per fit batch.
///
/// Lazy loading: the profile's lazy-load directory is claimed for the life of the network (one
/// live network per directory in the process); it holds the weight files "layer_id_<i>_weight_id_
/// <j>", which the network removes when it is destroyed. Other files there are never touched.
///
/// Saved body (after the HeModel body): the input, leading first and output node indexes (int32),
/// the input and output scales (double), the network configuration, the circuit, then every layer
/// in node order; no layer count: the layers are rebuilt from the circuit when loading. A network
/// built with circuit optimisation runs the schedule the HeModel body carries: its own circuit is
/// empty, its node indexes are -1 and it has no layers.
class NeuralNet : public HeModel
{
public:
  /// An uninitialised network bound to no context, as on a context otherwise. The one-call
  /// encode and encodeEncrypt forms give it a context of its own; every other operation that
  /// needs one throws std::runtime_error "NeuralNet has no HE context: ...".
  NeuralNet();
  /// An uninitialised network on he: default configuration, empty circuit, no layers, the three
  /// node indexes -1, both scales -1 and a debug comparison tolerance of 0.1.
  explicit NeuralNet(const HeContext& he);
  /// Removes the weight files the network wrote into its lazy-load directory and releases it.
  ~NeuralNet() override;

  /// Returns "NeuralNet".
  std::string getClassNameImpl() const override { return "NeuralNet"; }

  // ---------------------------------------------------------------- persistence

  /// Writes the body described in the class comment after the HeModel body.
  /// @throws the HeModel::saveImpl errors (not initialised, debug mode); the layers' save errors.
  void saveImpl(std::ostream& stream) const override;
  /// Reads what saveImpl writes: layers are rebuilt from the loaded circuit (constructLayers) and
  /// read their bodies in node order; the loaded circuit is linked to the configuration. Nothing
  /// of the network changes when it fails.
  /// @throws the HeModel::loadImpl errors; the circuit's and the layers' load errors;
  ///         std::runtime_error "Unknown or unsupported layer type <t>"; std::runtime_error for a
  ///         node index outside the loaded circuit, or for a circuit-optimised network whose body
  ///         holds a circuit of its own.
  void loadImpl(std::istream& stream) override;

  // ---------------------------------------------------------------- initialisation and modes

  /// Builds the network from plain (a NeuralNetPlain) under profile: copies its circuit and
  /// configuration, aligns them to the mode, dry-runs the layers with the network builder,
  /// equalises scales and aligns chain indexes, constructs and initialises one layer per node,
  /// and drops the plain weights unless in debug mode. inputs is not used.
  /// On the empty simulation context a layout that no required external size fits leaves the
  /// model not initialised without error (the profile search reads it so).
  /// @throws std::runtime_error "Neural network training currently supported only in transformer
  ///         mode. Set hyper-param modelSubclass to 'bert'", "Extra low memory only supported for lazy
  ///         encoding"; std::bad_cast for another plain model; std::invalid_argument the TTShape report
  ///         "Tile layout should have incomplete dims", "Mode transformer_3d multiplies square matrix
  ///         tiles: ..." for unequal first two tile sizes in that mode; std::runtime_error "Neural
  ///         network internal simulation failed: <cause>"
  ///         (the cause nested; a HeModelAbort of an aborted simulation among them, with the
  ///         context's abort flag raised); "Neural network initialization of <layer> layer failed:
  ///         <cause>"; "No tile layout of mode <m> meets the external sizes the network's
  ///         convolutions require" outside the empty simulation context; the lazy-load directory's
  ///         errors. A failed init leaves no layers and no claimed directory.
  void init(const PlainModel& plain, const HeProfile& profile, const Tensors& inputs) override;

  /// Returns the packing modes plain admits: "transformer_3d" alone for the subclass "bert";
  /// otherwise regular (in at least as many tile dimensions as the input has, one for each), then
  /// the convolution modes the architecture admits.
  /// @throws std::bad_cast for another plain model; std::invalid_argument "Unrecognized NN
  ///         subclass: <s>"; the circuit's validation errors.
  std::vector<ModelMode> getModelModes(const PlainModel& plain) const override;

  /// Returns a ModelMode named name of tileOrder dimensions whose inputs batch dimension is the
  /// packed dimension of logical dimension 0 (none when unmapped).
  /// @throws assert_error "dims.size() == 1" when logical 0 is split.
  static ModelMode buildMode(int tileOrder, const std::string& name, const TensorDimensionMapping& mapping);

  /// Returns the least tile order every node of tc accepts in modeName (-1 for an empty circuit);
  /// tc is not changed.
  /// @throws NeuralNetArch::alignToMode's errors.
  static int getMinApplicableTileOrder(const TensorCircuit& tc, const std::string& modeName);

  /// Returns the dimension mapping in which the network input is packed in the model's mode.
  /// @throws validateInit's errors; std::runtime_error "Unknown or unsupported NN mode <m>".
  TensorDimensionMapping getInputLayout() const;

  /// Returns the transformer layout: {2, 1, 0}, or with InternalFlags::transformerUseSplitDims
  /// logical 1 in packed 1 and logical 2 split over packed 2 and 0, logical 0 unmapped.
  static TensorDimensionMapping getTransformerMapping();
  /// Returns the regular layout of shape in tileOrder dimensions: an image's channels, height and
  /// width in packed 0, 1, 2, other shapes' logical p + 1 in packed p; the batch in the last.
  /// The flag has no effect.
  /// @throws std::runtime_error "Cannot pack input shape <shape> into a tile with <t> dimensions".
  static TensorDimensionMapping getRegularLayout(int tileOrder, const NnDataShape& shape, bool flag = false);
  /// Returns height, channels and width in packed 0, 1, 2 and the batch in the last.
  /// @throws assert_error "shape.getOrder() == 4", "tileDims == 4 || tileDims == 5".
  static TensorDimensionMapping getConvInternalStrideFlatteningLayout(int tileOrder, const NnDataShape& shape);

  // ---------------------------------------------------------------- the HeModel operations

  /// Returns a new, empty NeuralNetPlain.
  std::shared_ptr<PlainModel> getPlainModel() const override;
  /// Networks take their weights lazily: encoded when needed (LAZY_ENCODING, plaintext weights
  /// only) or loaded from the profile's lazy-load directory (LAZY_LOADING, LazyLoadDirectory).
  bool supportsLazyMode() const override { return true; }
  /// Returns the folder of the lazy-load files: the held directory's absolute path (the working
  /// folder may change after initialisation), else the profile's as given.
  std::string getLazyLoadDirPath() const;
  /// Returns a NeuralNetPlain holding this network's circuit with the decrypted weights, initialised
  /// with the hyper-parameters of the plain model the network was encoded from.
  /// @throws validateInit's errors; the layers' decryption errors.
  std::shared_ptr<PlainModel> decryptDecode() const override;
  /// Returns the network's encoder; with image to column for "conv_image_to_col".
  /// @throws assert_error "spec.getType() == CONV_2D_NODE" when the leading node is no convolution.
  std::shared_ptr<ModelIoEncoderImpl> createIoEncoderImpl() const override;

  /// Returns the levels each layer of the network costs (from the chain indexes its initialisation
  /// recorded), how many of its layers fit in maxDepth levels, and the fewer activations (or the
  /// lower-degree ones) that fit the whole network there; empty before initialisation.
  std::string getLayerDepthAdvice(int maxDepth) const override;

  /// Returns, per chain index, the tiles of every layer's weights there.
  /// @throws the HeModel::validateInit errors; the layers' getUsedTiles errors.
  std::map<int32_t, int32_t> getUsedTiles() const override;
  /// Returns, per chain index, the plaintext weight tiles of every layer that hold one value in
  /// every slot.
  /// @throws as getUsedTiles.
  std::map<int32_t, int32_t> getUsedConstantTiles() const override;

  /// Returns the HeModel estimate in lazy mode NONE; otherwise the sum of the layers' resident
  /// bytes plus the largest amount a layer materialises while it runs.
  /// @throws the HeModel::validateInit errors; the estimates' errors.
  int64_t getEstimatedModelMemoryUsageBytes() const override;

  /// Removes the confidential data of every layer, in node order.
  void removeConfidentialInfo();
  /// Returns whether NeuralNetConfig::verbosity is 2 or more.
  bool isNeuralNetVerbose() const;
  /// Prints one line per node: "Layer scales <i> in=[...] out=<s> <type and name>".
  void internalPrintScales() const;

  // ---------------------------------------------------------------- debug references

  /// @throws std::runtime_error "NeuralNet.set_plain_model_for_debug: can set plain model only in
  ///         debug mode." outside debug mode.
  void setPlainModelForDebug(const std::shared_ptr<NeuralNetPlain>& plain);
  /// @throws std::runtime_error "NeuralNet.set_expected_forward_layers_outputs: can set expected
  ///         outputs to compare with only in debug mode." outside debug mode.
  void setExpectedForwardLayersOutputs(const std::vector<DoubleTensor>& outputs) const;
  /// @throws std::runtime_error "NeuralNet.set_expected_backward_layers_in_gradients: can set expected
  ///         inputs gradients to compare with only in debug mode and fit mode." otherwise.
  void setExpectedBackwardLayersInGradients(const std::vector<std::vector<DoubleTensor>>& gradients) const;
  /// Gives entry i to layer i (its expected weight gradients).
  /// @throws std::runtime_error "NeuralNet.set_expected_backward_layers_weights_gradients: can set
  ///         expected weights gradients to compare with only in debug mode and fit mode."
  ///         otherwise; std::out_of_range for fewer entries than nodes.
  void setExpectedBackwardLayersWeightsGradients(const std::vector<std::vector<DoubleTensor>>& gradients) const;

  // ---------------------------------------------------------------- the layer table

  /// Returns one layer per node of tc, constructed (not initialised) by constructLayer.
  /// @throws as constructLayer.
  static std::vector<std::shared_ptr<HeLayer>> constructLayers(const HeContext& he, const NeuralNetContext& nnContext,
                                                               const TensorCircuit& tc);

  /// Returns the layer of node's type for node index i.
  /// @throws std::runtime_error "Unknown or unsupported layer type <type>" for a type without a
  ///         layer class; std::bad_cast for a node not of its type's class.
  static std::shared_ptr<HeLayer> constructLayer(const HeContext& he, const NeuralNetContext& nnContext,
                                                 const TcNode& node, int index);

  /// AddedConstant is what a layer adds to its values whatever its inputs: its bias, the constant
  /// of an Add_Unary or Sub_Unary node, a batch normalisation's shift (bias - mean x scale /
  /// sqrt(var + epsilon)) or a polynomial activation's constant term. what names it ("bias", "added
  /// constant", "subtracted constant", "constant" for the one an input is subtracted from, "shift"
  /// or "constant term"); value is its entry of largest
  /// magnitude, signed, and largest that magnitude; spatial says the constant is the same at every
  /// position of each channel of an image (a convolution's bias, a shift along the channels).
  struct AddedConstant
  {
    std::string what;
    double value = 0;
    double largest = 0;
    bool spatial = false;
  };
  /// Returns whether own, a node of this network, is the layer given of the plain network it was
  /// made from: the same name, and the same type or the same kind in the model file (a flatten
  /// standing for the file's reshape, TcNode::getKindAsString).
  static bool isSameLayer(const TcNode& own, const TcNode& given);
  /// Returns node's added constant; none for a node without one (or whose weights were cleared, or
  /// a batch normalisation whose variance it cannot use).
  static std::optional<AddedConstant> getAddedConstant(const TcNode& node);

  /// BiasBeyondRoom is a layer whose added constant (getAddedConstant) reaches the largest value the
  /// context holds at the output of that layer or of a later layer it reaches unscaled, or a layer
  /// where several such constants meet and their sum reaches it: the node index of the layer that
  /// adds the constant (of the layer where the sum reaches the room), what the constant is
  /// (AddedConstant::what; "sum" for a sum), its signed entry of largest magnitude (value; the
  /// sum's), the magnitude it gives where it reaches the room (largest), that room (limit: the room
  /// at the output's chain index divided by the output's scale), the chain index, the scale, the
  /// node index of the layer where it reaches it and, for a sum, the node indexes of the layers
  /// whose constants meet at the entry where it is largest (summed, in the circuit's order; empty
  /// for a single constant), what each gives at that entry (parts; empty where it cannot tell) and
  /// that entry ("entry 1", "entry [0, 2, 3]"; empty for a sample of one value) and each one's
  /// constant as the layer has it (constants, beside parts: what it gives where an entry of the
  /// constant does, else its signed entry of largest magnitude, which a pool or a mean may bring to
  /// another value there).
  struct BiasBeyondRoom
  {
    int layerIndex = -1;
    std::string what = "bias";
    double value = 0;
    double largest = 0;
    double limit = 0;
    int chainIndex = 0;
    double scale = 1;
    int reachedIndex = -1;
    std::vector<int> summed;
    std::vector<double> parts;
    std::string entry;
    std::vector<double> constants;
  };
  /// Returns the layer where a constant alone (getAddedConstant) exceeds the room at its output's
  /// chain index and scale (as the initialisation recorded them) the most, or where what the
  /// constants alone give does, so that a precision holding it holds every other (of those that
  /// exceed it alike, a constant alone at its own layer, else the last in the circuit's order, where
  /// every profile's levels end alike): each layer's constant at its output, carried
  /// by the later layers that do not scale it down (a flatten, reshape, squeeze, unsqueeze,
  /// transpose or concat; an addition or subtraction of a constant or of another branch, which sums
  /// the constants that meet there; an average pool or a mean; a polynomial of degree 1 and a batch
  /// normalisation, which map it by their affine function), entry by entry, the inputs left out. A
  /// layer that multiplies its input by weights (fully connected, convolution, matrix product) or
  /// applies a higher degree drops what reaches it and starts from its own bias. The constants are
  /// those of weights, a circuit of the same nodes as this network's (the plain network's, once init
  /// has cleared its own), a node of another name or type having none (isSameLayer). None in fit mode, without a
  /// constant beyond the room, and where the context bounds no value.
  std::optional<BiasBeyondRoom> findBiasBeyondRoom(const TensorCircuit& weights) const;
  /// Returns whether the constants of tc's layers, followed as findBiasBeyondRoom follows them, may
  /// reach room times the scale at some layer's output: their magnitudes summed, multiplied by the
  /// largest output scale each layer can have (the product of the window sizes of the average pools
  /// and means before it, of two multiplied branches' scales, a polynomial's input scale raised to
  /// its degree; infinite where it cannot know). False proves that no constant, alone or summed,
  /// reaches room at chain index 0 on any profile whose room there is room.
  static bool mayReachRoom(const TensorCircuit& tc, double room);
  /// Returns how the constant checks name node: getTypeAndNameAsString, or, for a node with no name
  /// of the model's (none, or one the circuit generated) and no file node behind it, its kind and
  /// the layer it follows, by that layer's name or, where it has none either, its kind alone
  /// ("Polynomial (after Convolution (/conv/Conv))", "Polynomial (after Add_Unary)"), the input by
  /// the file's name for it ("Add_Unary (after input x)").
  static std::string describeLayer(const TcNode& node);
  /// Returns the room found's layer has at its chain index and scale with addedBits more bits of
  /// integer part precision: "2^9", or the figure where it is not a power of two.
  static std::string describeHeldRoom(const BiasBeyondRoom& found, int addedBits);
  /// Returns the words of a refusal of found between "which " and the room, its layers named from tc:
  /// "reaches " where the constant reaches the room at its own layer's output, else "gives <value> at
  /// the output of the <layer> layer, reaching ".
  static std::string describeReach(const TensorCircuit& tc, const BiasBeyondRoom& found);
  /// Returns the words of a refusal of a sum (found.summed not empty) up to the room, its layers and
  /// what their constants give at the entry named from tc: "the <layer> layer's <constant> of
  /// <value> and the <layer> layer's <constant> of <value> add up to <sum> at <entry> of the output
  /// of the <layer> layer, reaching ", a constant that gives another value at the entry named as
  /// "<constant> of <value>, which gives <part> there"
  /// (four layers at most, then "and the constants of <n> more layers").
  static std::string describeSum(const TensorCircuit& tc, const BiasBeyondRoom& found);
  /// Returns the least power of ten k >= 1 (at most 400) that brings largest below limit: the output
  /// layer's weights and bias divided by 10^k, and the network's outputs multiplied back.
  static int getScalingPowerOfTen(double largest, double limit);

  const NeuralNetContext& getNeuralNetContext() const { return nnContext; }
  const TensorCircuit& getTensorCircuit() const { return tensorCircuit; }
  const std::vector<std::shared_ptr<HeLayer>>& getLayers() const { return layers; }
  int getInputLayerIndex() const { return inputLayerIndex; }
  int getLeadingFirstLayerIndex() const { return leadingFirstLayerIndex; }
  int getOutputLayerIndex() const { return outputLayerIndex; }
  double getInputScale() const { return inputScale; }
  double getOutputScale() const { return outputScale; }
  double getDebugCompareTolerance() const { return debugCompareTolerance; }
  const std::shared_ptr<NeuralNetPlain>& getPlainModelForDebug() const { return plainModelForDebug; }
  const std::vector<DoubleTensor>& getExpectedForwardLayersOutputs() const { return expectedForwardLayersOutputs; }

protected:
  /// Runs the layers in topological order on the single input (lowered to the base chain index)
  /// and returns the output node's output; every other output is released after its last
  /// consumer has run.
  /// @throws assert_error "inputs.size() == 1"; std::runtime_error "Neural network forward pass of
  ///         <node> <layer> layer failed: <cause>" (the cause nested); the debug comparisons'
  ///         errors. The context's default device is restored on every exit.
  std::vector<std::shared_ptr<CTileTensor>> predictImpl(const CTensors& inputs) const override;
  /// One training step on samples and labels: forward keeping every output, the loss gradient
  /// 2 (output - s labels) / n at the last node (n label elements; labels packed as the output),
  /// backward through the layers.
  /// @throws validateInit's errors; assert_error "inputs.size() == 2"; the wrapped layer errors;
  ///         std::runtime_error "Neural network loss gradient failed..." with the cause nested
  ///         (naming the profile's too small multiplication depth when the output is at chain
  ///         index 0).
  void fitImpl(const CTensors& inputs) override;
  /// Applies the layers' accumulated gradients with the learning rate.
  void fitBatchEnd() override;

  // ---- prediction helpers
  /// Decrements the consumer count of each producer of node and releases the producer's output
  /// when it reaches 0. @throws assert_error "numConsumers[inNode] > 0".
  void clearRedundantCache(std::vector<std::shared_ptr<CTileTensor>>& outputs, std::vector<int>& numConsumers,
                           int node) const;
  /// Returns node's plain output on the decrypted inputs, by the plain debug network.
  DoubleTensor forwardWithPlainLayer(const CTensors& inputs, const std::vector<int>& inputNodeIndices, int node) const;
  void startOperationCountTrack() const;
  std::pair<int64_t, int64_t> stopOperationCountTrack(const std::map<std::string, long long>& measures) const;
  void printTimeEstimationPerLayerType(const std::map<NodeType, int64_t>& times, int64_t bootstrapMs) const;

  // ---- training helpers
  void fitForwardPass(std::vector<std::shared_ptr<CTileTensor>>& outputs, const CTileTensor& samples);
  std::shared_ptr<CTileTensor> fitComputeLossGradient(const std::vector<std::shared_ptr<CTileTensor>>& outputs,
                                                      const CTileTensor& labels);
  void fitBackwardPass(const std::shared_ptr<CTileTensor>& lossGradient,
                       const std::vector<std::shared_ptr<CTileTensor>>& outputs);
  void fitUpdateWeights();
  void fitPrintTitle(const std::string& title) const;

  // ---- initialisation helpers
  void initHeTensorMetadataPhase1();
  void initHeTensorMetadataPhase2();

  /// Links the network context to this model and its circuit, and the circuit to the
  /// configuration.
  void linkNetworkContext();

  NeuralNetContext nnContext;
  TensorCircuit tensorCircuit;
  std::vector<std::shared_ptr<HeLayer>> layers;
  int32_t inputLayerIndex = -1;
  int32_t leadingFirstLayerIndex = -1;
  int32_t outputLayerIndex = -1;
  double inputScale = -1.0;
  double outputScale = -1.0;
  /// The largest absolute difference the debug comparisons accept; never saved or changed.
  const double debugCompareTolerance = 0.1;
  std::shared_ptr<NeuralNetPlain> plainModelForDebug;
  /// A predicting network on a context of an integer range: its plain twin, from init (not saved),
  /// and per node the largest magnitude of its plain value that the room at its chain index holds
  /// at its scale. The client's encoder runs the twin on its inputs to bound the layers' values.
  std::shared_ptr<const NeuralNetPlain> rangeNetwork;
  std::vector<double> rangeLimits;
  /// Keeps rangeNetwork and rangeLimits from plain (nothing in fit mode, on the simulation context
  /// or without an integer range).
  void keepRangeNetwork(const NeuralNetPlain& plain);
  /// Whether a predicting encoder of this network bounds its layers: not in fit mode, on the
  /// simulation context or without an integer range.
  bool isRangeBounded() const;
  /// The plain twin of plain and, per node, the largest magnitude of its plain value that the room
  /// at its chain index holds at its scale; nothing unless isRangeBounded.
  std::pair<std::shared_ptr<const NeuralNetPlain>, std::vector<double>>
  makeRangeNetwork(const NeuralNetPlain& plain) const;
  /// The plain twin and limits from the network's weights decrypted with the secret key; nothing
  /// without the key, unless isRangeBounded, or when a layer has no way back to plain weights
  /// (decryptDecode refuses it; refusedLayer, when given, then names the first such layer).
  std::pair<std::shared_ptr<const NeuralNetPlain>, std::vector<double>>
  decryptRangeNetwork(std::string* refusedLayer = nullptr) const;
  /// Debug only: the expected plain output of every node, by node index.
  mutable std::vector<DoubleTensor> expectedForwardLayersOutputs;
  /// Debug and fit mode only: the expected gradient of every input of every node.
  mutable std::vector<std::vector<DoubleTensor>> expectedBackwardLayersInGradients;

private:
  /// The lazy-load directory this network holds (LAZY_LOADING after init), else null.
  std::shared_ptr<LazyLoadDirectory> lazyLoadDirectory;

  // initSteps is init after the fit-mode check; init undoes its partial state on a throw.
  void initSteps(const PlainModel& plain, const HeProfile& profile);
  // validateBiasRange refuses a layer whose bias or added constant, alone or summed with those that
  // meet it (findBiasBeyondRoom), reaches the room at its output's chain index and scale, naming the
  // one beyond it the most and the precision that holds it and every other (the encoder's refusal
  // named neither).
  void validateBiasRange(const HeProfile& profile) const;
  // initLayers constructs and initialises the real layers (steps 19 to 22).
  void initLayers();
  // isDebugMode is the model's debug flag.
  bool isDebugMode() const;
};

} // namespace orvane
