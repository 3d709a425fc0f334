#pragma once

#include "ai/metadata/HeTensorMetadata.h"
#include "ai/metadata/TensorDimensionMapping.h"
#include "ai/tc/NnDataShape.h"
#include "ai/tc/nodes/NodeType.h"
#include "hebase/utils/SaveableBasic.h"
#include "math/tensor/DoubleTensor.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace orvane {

class CTileTensor;
class HeContext;
class NeuralNetConfig;
class TensorCircuit;
class TensorCircuitConfig;
class TileTensor;

/// TcNode is the abstract base of every tensor-circuit node: the plain description of one network
/// operation with its type, name, data shapes, plain weights (names, declared shapes, values),
/// plain gradients, scale factors for encrypted execution and links to its neighbours and to the
/// owning circuit. One class per NodeType derives from it.
///
/// The circuit owns its nodes; the links (inputNodes, outputNodes, tensorCircuit) are plain
/// pointers valid while the circuit lives, and only the circuit sets them and the index.
/// `inputShapes`, `outputShape`, `perFeatureScalesPropagation` and the two per-feature lists are
/// read and written directly by the steps, the readers and the layers.
class TcNode : public SaveableBasic
{
public:
  /// Load limits of the saved body.
  static constexpr int64_t MAX_LOADED_NAME_LENGTH = 10240;
  static constexpr std::size_t MAX_LOADED_INPUT_SHAPES = 100;
  static constexpr int MAX_LOADED_DOUBLES = 100000;
  static constexpr std::size_t MAX_LOADED_TAGS = 100;
  static constexpr int64_t MAX_LOADED_TAG_LENGTH = 10240;
  static constexpr int MAX_LOADED_WEIGHT_NAMES = 100000;
  static constexpr int64_t MAX_LOADED_WEIGHT_NAME_LENGTH = 1024;
  static constexpr std::size_t MAX_LOADED_WEIGHTS = 100;
  static constexpr int MAX_LOADED_WEIGHT_SHAPE_DIMS = 100000;
  static constexpr std::size_t MAX_LOADED_HE_WEIGHTS = 10;

  std::vector<NnDataShape> inputShapes;
  NnDataShape outputShape;
  PerFeatureScalesPropagation perFeatureScalesPropagation = NO_PROPAGATION;
  std::vector<double> inputPerFeatureScaleFactors;
  std::vector<double> outputPerFeatureScaleFactors;

  /// Creates a node without weights, links or circuit.
  TcNode() = default;

  /// Creates a node with the given weights: an empty declared shape and an empty tensor each.
  explicit TcNode(const std::vector<std::string>& weightNames);

  /// Copies the description without weight values or links: name, tags, shapes, output metadata,
  /// scale factors, per-feature settings, weight names and shapes, and the index; one empty
  /// tensor per weight; no links, gradients, HE weights or circuit.
  TcNode(const TcNode& other);
  TcNode& operator=(const TcNode&) = delete;

  ~TcNode() override;

  // ---- Virtual operations ----

  /// Writes the node body (without the type); returns the bytes written.
  std::streamoff save(std::ostream& stream) const override;

  /// Reads the node body, replacing every saved field; returns the bytes read. HE weights are
  /// loaded on the owning circuit's context (consulted only when there are any).
  /// @throws std::runtime_error for a count or length beyond the load limits, a truncated body,
  ///         an HE weight that is not a tile tensor, "Tensor circuit has uninitialized HE" or
  ///         "No tensor circuit object set" for HE weights without a context; the base fields are
  ///         then unchanged (the fields of a derived class may be partly replaced: a circuit loads
  ///         into fresh nodes of a temporary circuit).
  std::streamoff load(std::istream& stream) override;

  /// Returns a copy of the node made by the copy constructor (no weight values, no links).
  virtual std::shared_ptr<TcNode> cloneWithoutWeights() const = 0;

  virtual NodeType getType() const = 0;

  /// Returns the display name of the type ("Convolution", "Fully_Connected", ...).
  virtual std::string getTypeAsString() const = 0;

  /// Returns the number of plain parameters (0 here).
  virtual int getNumParameters() const;

  /// Refills inputShapes from the output shapes of the input nodes (a node without input nodes
  /// keeps its own); node classes then derive their output shape and weight shapes.
  virtual void stepValidateAndInitPlainInfo();

  /// Fills each declared weight shape with DoubleTensor::initRandom(low, high, sparseRate).
  virtual void stepInitRandomWeights(double low, double high, double sparseRate);

  /// Removes confidential plain data beyond the weights (nothing here).
  virtual void stepClearConfidentialInfo();

  /// Computes the node's output in the clear. @throws std::runtime_error "not implemented" here.
  virtual DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const;

  /// Computes one input gradient per input from the output gradient and adds the weight gradients
  /// to the accumulated ones. @throws std::runtime_error "not implemented" here.
  virtual std::vector<DoubleTensor> tcComputeBackwardPlain(const DoubleTensor& outputGradient,
                                                           const std::vector<DoubleTensor>& inputs) const;

  /// Runs the node on tile tensors. @throws std::runtime_error "not imeplemented" here.
  virtual void stepRunHe(const std::vector<std::shared_ptr<const CTileTensor>>& inputs, CTileTensor& output) const;

  /// Returns whether the output scale factor does not follow the input scale factor (false here).
  virtual bool isOutputScaleIndependentOfInputScale() const;

  /// Takes each input node's output scale factor as the input scale factor of that input.
  virtual void initScaleHandlingMembers();

  /// Replaces per-feature scale factors.
  /// @throws std::runtime_error "Setting per-feature scales is not supported for <type> layer" here.
  virtual void updatePerFeatureScaleFactors(const std::vector<double>& scales, bool isInput);

  /// Sets input scale factor index; unless the output scale is independent, the node must have
  /// one input and the output scale factor follows.
  /// @throws std::out_of_range beyond the input scale factors.
  /// @throws assert_error "inputNodes.size() == 1" or "inputScaleFactors.size() == 1".
  virtual void setInputScaleFactor(double scale, int index);

  /// Sets the output scale factor; unless the output scale is independent, input scale 0 follows.
  /// @throws assert_error "inputNodes.size() <= 1" or "inputScaleFactors.size() == inputNodes.size()";
  ///         std::out_of_range without an input scale factor.
  virtual void setOutputScaleFactor(double scale);

  virtual bool initiatesPerFeatureScales() const;
  virtual bool canAbsorbPerFeatureScales() const;
  virtual bool canPropagatePerFeatureScales() const;
  virtual bool isMultiplicativeBinaryOp() const;

  /// Returns the number of input nodes the node needs (1 here).
  virtual int getExpectedNumInputs() const;

  /// Takes a gradient step w = w - rate * g on every weight, then zeroes the gradients; nothing
  /// when there are no gradients.
  /// @throws std::runtime_error "No tensor circuit object set" outside a circuit (with gradients).
  virtual void updatePlainWeights(double learningRate);

  /// Returns whether the weights are encrypted: the circuit configuration's isEncryptedMode here.
  /// @throws std::runtime_error "No tensor circuit object set" outside a circuit.
  virtual bool isEncryptedParameters() const;

  /// Returns the least tile-tensor order the node works with: the output order here.
  virtual int getMinApplicableTileOrder() const;

  // ---- Factory and names ----

  /// Returns a new default node of the class of type.
  /// @throws std::runtime_error "not supported yet" for 1, "Unknown or unsupported node type <n>"
  ///         outside 0..24.
  static std::shared_ptr<TcNode> constructByType(NodeType type);

  /// Returns the display name of type. @throws as constructByType.
  static std::string convertTypeToString(NodeType type);

  /// Tags of a node that runs as another kind than the model file's operator it was read from:
  /// a flatten read from a reshape of an image into [batch, features], a reshape read from a flatten
  /// of data that is not an image. They keep the file's name of the layer (getKindAsString).
  static const std::string TAG_FILE_RESHAPE;
  static const std::string TAG_FILE_FLATTEN;
  /// Prefix of the tag of a node the reader made from several of the model file's nodes (a
  /// polynomial folded from scalar arithmetic), the file's node names following it ("/Mul, /Add").
  static const std::string TAG_FILE_NODES;
  /// The end of the names the circuit gives unnamed nodes ("<type>_<index>_orvane_autonamed"),
  /// which tells them from the model's own names.
  static constexpr const char* GENERATED_NAME_SUFFIX = "_orvane_autonamed";

  /// Returns whether the node's name is one the circuit generated (GENERATED_NAME_SUFFIX).
  bool hasGeneratedName() const;
  /// Returns the model file's nodes the node was made from, as tagged (TAG_FILE_NODES); empty for
  /// none.
  std::string getFileNodeNames() const;
  /// Tags the node as made from the model file's nodes of names (those not empty, in order, the
  /// first two and the last when there are more than four); no tag when none has a name.
  void setFileNodeNames(const std::vector<std::string>& names);

  /// Returns the display name of the layer's kind as the model file has it: getTypeAsString, or
  /// "Reshape" or "Flatten" for a node tagged TAG_FILE_RESHAPE or TAG_FILE_FLATTEN.
  std::string getKindAsString() const;

  /// Returns getKindAsString, followed by " (<name>)" when the node has a name, or by " (<the
  /// file's nodes>)" for none or a generated one where the node was made from the file's nodes
  /// (getFileNodeNames).
  std::string getTypeAndNameAsString() const;

  // ---- Weights ----

  /// Returns the position of the weight named weightName.
  /// @throws std::invalid_argument "Node <type and name> has no weight named '<name>'".
  int getWeightIndexByName(const std::string& weightName) const;

  /// @throws std::out_of_range beyond the weights.
  void setPlainWeightShape(int index, const std::vector<int>& shape);
  void setPlainWeight(int index, const DoubleTensor& weight);
  void setPlainWeight(int index, DoubleTensor&& weight);

  const std::vector<std::string>& getWeightNames() const { return weightNames; }
  const std::vector<std::vector<int>>& getPlainWeightShapes() const { return plainWeightShapes; }
  const std::vector<DoubleTensor>& getPlainWeights() const { return plainWeights; }
  const std::vector<DoubleTensor>& getPlainGradients() const { return plainGradients; }

  /// Empties the list of plain weight values (names and declared shapes stay).
  void clearPlainWeights() { plainWeights.clear(); }

  std::vector<std::shared_ptr<TileTensor>>& getHeWeights() { return heWeights; }
  const std::vector<std::shared_ptr<TileTensor>>& getHeWeights() const { return heWeights; }
  std::vector<TensorDimensionMapping>& getHeWeightMappings() { return heWeightMappings; }
  const std::vector<TensorDimensionMapping>& getHeWeightMappings() const { return heWeightMappings; }
  std::vector<double>& getHeWeightScales() { return heWeightScales; }
  const std::vector<double>& getHeWeightScales() const { return heWeightScales; }

  // ---- Plain training ----

  /// Sets one zero gradient per plain weight, of the weight's shape.
  void resetPlainGradients() const;

  /// Adds gradient element-wise to accumulated gradient index.
  /// @throws std::out_of_range beyond the gradients; the shape check's error.
  void updatePlainGradient(int index, const DoubleTensor& gradient) const;

  /// Checks the inputs against inputShapes (count, then sizes with 0 matching any) and returns
  /// tcComputeForwardPlain of them, with the verbose traces.
  /// @throws std::runtime_error "No tensor circuit object set" outside a circuit.
  /// @throws std::invalid_argument "Tensor circuit node <type and name> expects <n> input(s), <m>
  ///         given"; std::runtime_error "Expecting shape ... but found ...".
  DoubleTensor tcComputeForwardPlainWrapper(const std::vector<DoubleTensor>& inputs) const;

  /// Resets the gradients on first use, then returns tcComputeBackwardPlain, with the traces.
  /// @throws std::runtime_error "No tensor circuit object set" outside a circuit.
  std::vector<DoubleTensor> tcComputeBackwardPlainWrapper(const DoubleTensor& outputGradient,
                                                          const std::vector<DoubleTensor>& inputs) const;

  // ---- Circuit, scale factors and queries ----

  /// Returns axis normalised for the first input: in [-order, order), negatives from the end, and
  /// 0 (the batch) only with a model-specified fixed batch size.
  /// @throws std::out_of_range without an input shape.
  /// @throws std::runtime_error "Illegal axis <a> for <type> with input(s):..." or "Illegal axis
  ///         for <type>, operation cannot be applied along a batch dimension (0) unless a
  ///         model-specified fixed batch size is effective."
  int validateAxis(int axis) const;

  /// @throws std::runtime_error "No tensor circuit object set" outside a circuit (each of these).
  TensorCircuit& getTensorCircuit() const;
  const HeContext& getHeContext() const;
  const NeuralNetConfig& getNeuralNetConfig() const;
  int getVerbosity() const;
  /// Returns whether the circuit's verbosity is above 0 and its context (if any) is not the empty
  /// simulation context.
  bool isVerbose() const;

  /// Returns the owning circuit's configuration (the node must belong to a circuit).
  const TensorCircuitConfig& getConfig() const;

  /// Returns whether the node is the circuit's input node or is fed by it.
  bool isFirstNode() const;

  /// Prints an empty line and "=== [<action>] <type and name>" when verbose.
  void printNodeStartSection(const std::string& action) const;

  /// Prints "<n> <label>s:" and one shape line per tensor (the tensor too above
  /// VERBOSITY_DETAILED) when verbose.
  void printPlainTensorsInfo(const std::string& label, const std::vector<DoubleTensor>& tensors) const;

  const std::string& getName() const { return name; }
  void setName(const std::string& newName) { name = newName; }
  int getIndex() const { return index; }
  const std::vector<TcNode*>& getInputNodes() const { return inputNodes; }
  const std::vector<TcNode*>& getOutputNodes() const { return outputNodes; }
  std::set<std::string>& getTags() { return tags; }
  const std::set<std::string>& getTags() const { return tags; }
  HeTensorMetadata& getOutputMetadata() { return outputMetadata; }
  const HeTensorMetadata& getOutputMetadata() const { return outputMetadata; }
  const std::vector<double>& getInputScaleFactors() const { return inputScaleFactors; }
  /// Returns input scale factor 0. @throws std::out_of_range when there is none.
  double getInputScaleFactor() const { return inputScaleFactors.at(0); }
  double getOutputScaleFactor() const { return outputMetadata.scaleFactor; }
  const std::vector<double>& getInputPerFeatureScaleFactors() const { return inputPerFeatureScaleFactors; }
  const std::vector<double>& getOutputPerFeatureScaleFactors() const { return outputPerFeatureScaleFactors; }

protected:
  std::string name;
  std::vector<TcNode*> inputNodes;
  std::vector<TcNode*> outputNodes;
  std::set<std::string> tags;
  HeTensorMetadata outputMetadata;
  std::vector<double> inputScaleFactors;
  std::vector<std::string> weightNames;
  std::vector<std::vector<int>> plainWeightShapes;
  std::vector<DoubleTensor> plainWeights;
  mutable std::vector<DoubleTensor> plainGradients;
  std::vector<std::shared_ptr<TileTensor>> heWeights;
  std::vector<TensorDimensionMapping> heWeightMappings;
  std::vector<double> heWeightScales;
  TensorCircuit* tensorCircuit = nullptr;
  int index = -1;

  /// Keeps only the first weight (names, declared shapes, values): for nodes without bias.
  void keepOnlyFirstWeight();

  /// Returns the weight named weightName.
  /// @throws std::invalid_argument as getWeightIndexByName; std::out_of_range without values.
  const DoubleTensor& getPlainWeightByName(const std::string& weightName) const;

  /// Throws std::overflow_error "Number of parameters of node <type and name> exceeds the 32-bit
  /// integer range" when count does not fit an int; returns it otherwise.
  int checkedParameterCount(int64_t count) const;

  /// Returns the product of sizes in 64 bits (1 for none), saturated beyond the int range.
  static int64_t productOf(const std::vector<int>& sizes);

  /// Returns t with its last two dimensions swapped (the matrix transpose of a batch of matrices).
  static DoubleTensor getTransposedLastTwoDims(const DoubleTensor& t);

  /// Returns g summed down to shape (over the dimensions broadcast in the forward pass).
  /// @throws assert_error when shape cannot be reached.
  static DoubleTensor getReducedToShape(const DoubleTensor& g, const std::vector<int>& shape);

  /// Prints "   Gradient update" and the gradient on standard output when the verbosity is above
  /// VERBOSITY_DETAILED.
  void printGradientUpdate(const DoubleTensor& gradient) const;

private:
  friend class TensorCircuit;

  // requireCircuit returns the owning circuit or throws "No tensor circuit object set".
  TensorCircuit& requireCircuit() const;
};

} // namespace orvane
