#pragma once

#include "ai/model/PlainModel.h"
#include "ai/tc/NeuralNetContext.h"
#include "ai/tc/TensorCircuit.h"
#include "math/tensor/DoubleTensor.h"

#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

class H5Parser;

/// NeuralNetPlain is the plaintext neural network: a PlainModel whose model is a TensorCircuit
/// holding the network graph and its plain weights. The plain-model factory yields it for an
/// ONNX file, a JSON architecture with random weights, or an HDF5 weight file with its JSON
/// architecture. It predicts and trains (stochastic gradient descent on the mean squared error)
/// in the clear, and it is the source of the encrypted network: getEmptyHeModel makes an empty
/// NeuralNet, which copies this model's circuit and network configuration.
///
/// Invariants once initialised: the network context points at the circuit and the circuit at the
/// context's configuration; both channels-last flags equal TensorCircuit::getChannelsLast(); the
/// configuration's fit mode is the trainable flag; the circuit configuration's two flags that keep
/// activation coefficients and batch-normalisation constants plain equal the hyper-parameters
/// plainPolyActivationCoeffsInEncryptedNn and plainBatchNormInEncryptedNn.
///
/// A failed initialisation leaves an empty circuit, unlinked, and a model that is not initialised,
/// so that it can be initialised again. Not saveable: it is rebuilt from its model files.
class NeuralNetPlain : public PlainModel
{
public:
  /// An empty, uninitialised model.
  NeuralNetPlain();
  ~NeuralNetPlain() override;
  // The context and the circuit point at each other: a copy would point into the original.
  NeuralNetPlain(const NeuralNetPlain&) = delete;
  NeuralNetPlain& operator=(const NeuralNetPlain&) = delete;

  /// Returns "NeuralNetPlain".
  std::string getClassName() const override { return "NeuralNetPlain"; }
  std::string getKindName() const override { return "neural-network model"; }

  /// Returns the samples' description (the input node's first shape, batch size -1 unless the
  /// model fixes it) and, in fit mode, the labels': the output node's shape with the samples'
  /// batch size ([-1, 1] for a single output); channels last, batch dimension 0.
  /// @throws the not-initialised error; assert_error "shapes.at(0).at(batchDim) >= 1" (with
  ///         modelSpecifiedFixedBatchSize) or "shapes.at(0).at(batchDim) == 0" (without).
  std::vector<PlainTensorMetadata> getInputsPlainTensorMetadata() const override;

  /// Returns 0. @throws the not-initialised error.
  std::optional<int> getInputsBatchDim() const override;

  /// Returns a new, empty NeuralNet on the context.
  std::shared_ptr<HeModel> getEmptyHeModel(const HeContext& he) const override;

  /// Returns why a layer's bias or added constant (NeuralNet::getAddedConstant), or the sum of those
  /// that meet at a layer, cannot be added on profile: the room at the layer's output (2^(p - 1) at
  /// chain index 0, where a predicting network that does not bootstrap ends, for the integer part
  /// precision p, divided by the output's scale) must hold it, as encode checks
  /// (NeuralNet::findBiasBeyondRoom). Where the constants may reach it (NeuralNet::mayReachRoom), the
  /// network is encoded on an empty context of the profile's requirement to learn each layer's chain
  /// index and scale (the output layer alone, at chain index 0, where that fails). Names the layer
  /// whose constant needs the most precision (for a sum, the layers whose constants meet and the
  /// sum), the precision that holds it and every other, the room it gives there and, for an output
  /// layer's bias, the power of ten that brings it inside. Empty
  /// when every constant fits, in fit mode and with automatic bootstrapping.
  std::string getProfileRefusal(const HeProfile& profile, const HeContext& option) const override;

  /// Compares every weight tensor with the same tensor of other within eps; verbose, prints each
  /// tensor's mean squared difference ("Layer <type and name> weight tensor #<j> diff: <d>") and
  /// their average. A flatten and a reshape that flattens on the same shapes count as one kind of
  /// layer (a network saved by an earlier build may hold either where one read now holds the
  /// other). Needs no initialisation.
  /// @throws std::invalid_argument "PlainModel.compare_weights: ..." when other is not a network, or
  ///         differs in its number of layers, a layer's kind, or its weight tensors' number or shapes,
  ///         naming the layer and both sides, before anything is compared; DoubleTensor::assertEquals'
  ///         errors.
  void compareWeights(const PlainModel& other, bool verbose, double eps) const override;

  /// Returns the bytes of the copy of this network's weights that the encrypted network keeps from
  /// init, and its encoder shares, when predicting (8 a weight); 0 in fit mode.
  int64_t getClientPlainCopyBytes() const override;

  /// Prints nothing at VERBOSITY_NONE; otherwise "<title>: " (with a title), "neural-network model of
  /// <l> layers and <p> parameters:", the base's mode line, one line per layer in the order they run
  /// ("<kind> (<name>): <input shapes> -> <output shape>, <n> parameters", the name where the model
  /// file gives one, the count where it has weights; "batch" stands for the batch size unless the
  /// model fixes it), then "Expecting input
  /// of shape [...]" and "Returning output of shape [...]".
  /// @throws the not-initialised error.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// Returns the number of attention heads of a transformer: dimension 1 of the first reshape
  /// (in node order) to an order-3 shape whose dimensions 0 and 1 are not 1.
  /// @throws std::runtime_error "Expecting reshape to shapes of order 3. Got shape <s>. This model
  ///         is either not a transformer, or an unsupported transformer type." for a reshape of
  ///         another order met first; "Failed to find the reshape node that defines the number of
  ///         attention heads. This model is either not a transformer or an unsupported transformer
  ///         type." when none qualifies.
  int getNumTransformerAttentionHeads() const;

  /// Keeps (or stops keeping) every node's output of the last forward pass and the gradients of
  /// the last backward pass, the reference values of the encrypted network's debug comparisons.
  void setSaveLayersOutputs(bool val) const { saveLayersOutputs = val; }
  /// Every node's output of the last forward pass, by node index (kept while saving is on).
  const std::vector<DoubleTensor>& getLayersOutputs() const { return layersOutputs; }
  /// The gradients of every input of every node in the last backward pass, by node index.
  const std::vector<std::vector<DoubleTensor>>& getLayersInputsGradients() const { return layersInputsGradients; }
  /// The gradients of every weight of every node in the last backward pass, by node index.
  const std::vector<std::vector<DoubleTensor>>& getLayersWeightsGradients() const { return layersWeightsGradients; }

  const TensorCircuit& getTensorCircuit() const { return tensorCircuit; }
  /// Takes copies of config and tc (without weight values) as this model's network, linked as
  /// after the model's own initialisation, and returns the circuit for the weights to be written
  /// in; used by the encrypted network's decryption. The model is not marked initialised.
  TensorCircuit& assignNetwork(const NeuralNetConfig& config, const TensorCircuit& tc);
  /// Marks a network taken by assignNetwork, its weights written, initialised with hp (the record of
  /// the model the network was encrypted from), so that it prints, predicts and compares as that
  /// model does; the configuration's fit mode becomes hp's trainable flag.
  /// @throws initCommon's errors (the model stays uninitialised).
  void completeAssignedInit(const PlainModelHyperParams& hp);
  NeuralNetConfig& getNeuralNetConfig() { return nnContext.getConfig(); }
  const NeuralNetConfig& getNeuralNetConfig() const { return nnContext.getConfig(); }
  const NeuralNetContext& getNeuralNetContext() const { return nnContext; }

  // ---------------------------------------------------------------- initialisation

  /// Initialises from a circuit instead of files: the base's common initialisation, a copy of the
  /// architecture, the two plain-in-encrypted flags, the completion step and random weights.
  /// @throws std::runtime_error "Neural network initialization from architecture object must
  ///         include initializing random weights, using Hyperparameters initRandomWeights flag"
  ///         (nothing changes); initCommon's errors; the completion step's and the random
  ///         weights' errors (the model is then left empty and not initialised).
  void initFromArch(const PlainModelHyperParams& hp, const TensorCircuit& arch);

  /// Checks the combination of model files (or stream names) against the hyper-parameters:
  /// none; one ".onnx"; one ".json" with initRandomWeights; two, ".h5" then ".json", without it.
  /// @throws std::runtime_error with the message of the first broken rule.
  void validateInitParams(const PlainModelHyperParams& hp, const std::vector<std::string>& names) const;

  /// Read the architecture (and, without initRandomWeights, the weights) of an ONNX model.
  /// @throws std::runtime_error "Neural network architecture initialization from ONNX failed: "
  ///         and the cause, nested around it (": unknown exception" for a non-standard cause).
  void initArchFromOnnxFile(const std::string& fileName);
  void initArchFromOnnxStream(std::istream& stream);
  /// Read a JSON architecture.
  /// @throws std::runtime_error "Neural network architecture initialization from JSON failed: "
  ///         and the cause, nested as above.
  void initArchFromJsonFile(const std::string& fileName);
  void initArchFromJsonStream(std::istream& stream);
  /// Read the weights of an HDF5 file into the circuit read before.
  /// @throws std::runtime_error "Neural network loading weights from HDF5 failed: " and the cause,
  ///         nested as above, when the file cannot be read; the weight step's own errors unchanged.
  void initWeightsFromHdf5File(const std::string& fileName);
  void initWeightsFromHdf5Stream(std::istream& stream);
  /// Applies the weight step with an open weight file. @throws the weight step's errors.
  void initWeightsFromHdf5(const H5Parser& h5Parser);
  /// Draws random weights from minRandValue, maxRandValue and sparseRate.
  /// @throws StepInitRandomWeights' errors.
  void initRandomWeights(const PlainModelHyperParams& hp);
  /// Links the context and the circuit, validates the circuit and derives its shapes, and sets the
  /// channels-last and fit-mode flags.
  /// @throws the circuit's and the validation step's errors.
  void completeArchInit();

protected:
  bool readsSettings(SettingsGroup group) const override
  {
    return group == SettingsGroup::NEURAL_NETWORK || group == SettingsGroup::RANDOM_WEIGHTS;
  }
  /// Without init_random_weights the weights of an ONNX file, or of the HDF5 file beside a JSON
  /// architecture, are read: "its weights come from the file. ..." or "... from the HDF5 file. ...",
  /// each with the fix. Empty otherwise: with it random weights are drawn (two files refuse it),
  /// and a JSON architecture alone, or no file, is refused for lacking it.
  std::string getUndrawnWeightsReason(const PlainModelHyperParams& hp,
                                      const std::vector<std::string>& fileNames) const override;
  /// Reads the model from the streams, named by names (".onnx"; ".json"; ".h5" then ".json").
  /// @throws validateInitParams' errors, the readers' wrapped errors.
  void doInit(const PlainModelHyperParams& hp, const Streams& streams, const std::vector<std::string>& names) override;
  /// As doInit, each file opened by its reader.
  void doInitFromFiles(const PlainModelHyperParams& hp, const std::vector<std::string>& files) override;

  /// Returns the output of the last node in topological order.
  /// @throws the not-initialised error; TcComputeForwardPlain's errors.
  Tensors predictImpl(const Tensors& inputs) const override;

  /// One pass over samples and labels in batches of fitBatchSize (1 when unset): forward, the
  /// mean-squared-error gradient 2 (output - labels) / n (n the label count), backward and one
  /// weight update per batch.
  /// @throws std::invalid_argument "NeuralNetPlain.fit: expecting two DoubleTensors as inputs."; the passes' errors
  /// (earlier batches keep their update).
  void fitImpl(const Tensors& inputs) override;

private:
  NeuralNetContext nnContext;
  TensorCircuit tensorCircuit;
  mutable bool saveLayersOutputs = false;
  mutable std::vector<DoubleTensor> layersOutputs;
  std::vector<std::vector<DoubleTensor>> layersInputsGradients;
  std::vector<std::vector<DoubleTensor>> layersWeightsGradients;

  // initHelper reads the model from the streams, or from the named files when there are none.
  void initHelper(const PlainModelHyperParams& hp, const Streams& streams, const std::vector<std::string>& names);
  // resetArch drops a half-built circuit and unlinks it, after a failed initialisation.
  void resetArch();

  // The four steps of one training batch.
  void fitForwardPass(std::vector<DoubleTensor>& outputs, const DoubleTensor& samples) const;
  void fitComputeLossGradient(DoubleTensor& gradient, const std::vector<DoubleTensor>& outputs,
                              const DoubleTensor& labels) const;
  void fitBackwardPass(const std::vector<DoubleTensor>& outputs, const DoubleTensor& lossGradient);
  void fitUpdateWeights();
  // printBanner prints a step's banner when verbose.
  void printBanner(const std::string& text) const;
};

} // namespace orvane
