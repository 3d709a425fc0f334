#pragma once

#include "circuit/graph/Circuit.h"
#include "hebase/HeContext.h"
#include "math/tile/CircuitRecordingHooks.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvane {

class CTile;
class CTileTensor;
class ComplexTensor;
class DoubleTensor;
class TTShape;
class CircuitCiphertext;
class CircuitPlaintext;

namespace circuit {
class BinaryPtxtNode;
class Node;
} // namespace circuit

/// CircuitContext is the recording context: an HeContext that computes nothing. It imitates a
/// real context (its traits, its requirement at security level 0 and its default device) closely
/// enough that unchanged tile-tensor and model code runs on it, and records every ciphertext
/// operation of that code as a node of its circuit. Its ciphertexts and plaintexts are
/// placeholders (CircuitCiphertext, CircuitPlaintext) that carry a node id, a chain index, a
/// device and the raw values they were encrypted or encoded from; its encoder (CircuitEncoder)
/// records plaintexts as raw values or as cuts of whole tensors; its bootstrap evaluator
/// (CircuitBootstrapEvaluator) records bootstrap nodes.
///
/// Use: construct, imitate the real context, run the code to record (on placeholders of this
/// context), label inputs and outputs, flush, then copy the circuit out. A recording is
/// single-use: ids only grow and the context cannot be initialised twice. The context is not
/// registered among the contexts created by name.
///
/// Threads: recording runs inside the tile-tensor layer's parallel loops. The context adds no lock
/// of its own: node ids come from the circuit's atomic counter (a block at a time per thread of a
/// parallel region), insertions lock the circuit's shards, its mutex or the tensor repository.
/// imitate, init, labelCtxt, flush and getCircuit belong to the owning thread, outside parallel
/// regions.
class CircuitContext : public HeContext, public CircuitValuesIdSource
{
public:
  /// An uninitialised context with the recording traits (CKKS bootstrapping, managed and
  /// explicit chain indexes, complex numbers, isCircuit, bootstrapReal) and an empty circuit.
  CircuitContext();
  ~CircuitContext() override;

  // ---- Recording ----

  /// Takes he's traits (then sets isCircuit), initialises with a copy of he's requirement at
  /// security level 0 and takes he's default device (hybrid utilisation off). Keys, context id,
  /// scale and modulus chain are not taken. A failed imitate leaves the context uninitialised
  /// with its own traits.
  /// @throws init's errors (also "HE context has already been initialized").
  void imitate(const HeContext& he);

  /// Makes dst an encryption, on dst's own context, of a tensor of ones laid out like src (on a
  /// recording context: one recorded input ciphertext per tile).
  static void imitate(CTileTensor& dst, const CTileTensor& src);

  /// Labels the recorded value of a tile of this context: an input stops being a parameter, a
  /// computed value gets an output node.
  /// @throws std::bad_cast for a tile that is not a recording placeholder; std::runtime_error
  ///         "Can't label a CTile of a different context"; the circuit's labelling errors.
  void labelCtxt(const CTile& tile, const std::string& label);
  /// Records the tensor's shape under label, then labels each tile (flat order) with
  /// Circuit::getTileTensorTileLabel(label, flat index).
  /// @throws as the tile form.
  void labelCtxt(const CTileTensor& tensor, const std::string& label);

  /// Records ct as an input ciphertext ("READ") whose raw values become a parameter.
  /// @throws the circuit's addInputNode errors.
  void logInputNode(const CircuitCiphertext& ct) const;
  /// Records a node that takes no plaintext.
  /// @throws std::runtime_error "Adding a plaintext node." for a
  ///         ciphertext-plaintext node (nothing is added).
  void logOperator(const std::shared_ptr<circuit::Node>& node) const;
  /// Records a ciphertext-plaintext node and, unless the plaintext is produced by an encode node
  /// already in the circuit, the plaintext's input node ("SET") at its first use.
  void logPlaintextOperator(const std::shared_ptr<circuit::BinaryPtxtNode>& node, const CircuitPlaintext& pt) const;
  /// Records a node with several outputs and one "SELECTOR" node per output id (output index i
  /// for the i-th id), each taking the node as its only input.
  void logMultiOutputsOperator(const std::shared_ptr<circuit::Node>& node,
                               const std::vector<uint64_t>& outputIds) const;
  /// Completes the recording: unites the node maps, collects the groups and builds the edges
  /// (once). Nodes recorded afterwards go straight into the linked graph.
  /// @throws the circuit's errors ("Could not find node with id <id>" for an input never
  ///         recorded).
  void flush();

  /// Stores the tensor and its shape under id in the circuit's tensor repository, unless the id
  /// is already there.
  void addToTensorRepository(int id, const DoubleTensor& tensor, const TTShape& shape) const;
  void addToTensorRepository(int id, const ComplexTensor& tensor, const TTShape& shape) const;

  /// Returns the recorded circuit.
  circuit::Circuit& getCircuit() { return circuit; }
  const circuit::Circuit& getCircuit() const { return circuit; }

  /// Returns a new node id above the given one: the circuit's takeNodeId (one atomic increment of
  /// its counter outside parallel regions; ids start at 1).
  uint64_t takeNodeId(uint64_t above = 0) const;
  /// Returns a new values id from the circuit's tensor repository (CircuitValuesIdSource).
  int takeValuesId() const override;

  // ---- HeContext ----

  /// Returns true exactly for security level 0.
  bool isConfigRequirementFeasible(const HeConfigRequirement& req) const override;
  std::shared_ptr<AbstractCiphertext> createAbstractCipher() const override;
  /// Returns a new plaintext placeholder (it takes a node id).
  std::shared_ptr<AbstractPlaintext> createAbstractPlain() const override;
  /// Returns a new CircuitEncoder on every call.
  std::shared_ptr<AbstractEncoder> getEncoder() const override;
  /// Returns a new CircuitBootstrapEvaluator with the configuration.
  std::shared_ptr<AbstractBootstrapEvaluator>
  createAbstractBootstrapEvaluator(const BootstrapConfig& config) const override;
  bool hasSecretKey() const override { return true; }
  /// Returns the requirement's number of slots (-1 before initialisation).
  int slotCount() const override;
  /// Returns the requirement's multiplication depth (-1 before initialisation).
  int getTopChainIndex() const override;
  int getSecurityLevel() const override { return 0; }
  /// The base signature, then "Slots = <n>" once initialised.
  void printSignature(std::ostream& out) const override;
  /// Returns a copy of the stored modulus chain (nothing reads it).
  std::shared_ptr<std::vector<uint64_t>> getModulusChain() const override;
  void setModulusChain(const std::vector<uint64_t>& chain) override;
  /// Returns "Circuit".
  std::string getLibraryName() const override;
  /// Returns "Circuit".
  std::string getSchemeName() const override;
  /// Returns "Circuit_DEG" and twice the slot count.
  std::string getSignature() const override;
  /// Returns a new, uninitialised context with an empty circuit (nothing of this one is copied).
  std::shared_ptr<HeContext> clone() const override;
  /// Returns the default scale for every chain index.
  double getAccurateScale(int chainIndex) const override;
  /// Returns the bootstrap configuration's minimum chain index for bootstrapping, or 0 when unset.
  /// @throws std::runtime_error "HE context has not been initialized yet"; assert_error
  ///         "getBootstrappable()".
  int getMinChainIndexForBootstrapping() const override;
  /// Returns the bootstrap configuration's target chain index.
  /// @throws as getMinChainIndexForBootstrapping.
  int getChainIndexAfterBootstrapping() const override;
  /// Returns true for every set of public functions.
  bool publicFunctionsSupported(const PublicFunctions& pf) const override { return true; }

protected:
  /// Does nothing.
  void saveSecretKeyImpl(std::ostream& stream, bool seedOnly) const override {}
  /// Does nothing.
  void loadSecretKeyImpl(std::istream& stream, bool seedOnly) override {}
  /// Checks feasibility, runs the common initialisation, prepares bootstrapping and stores the
  /// requirement in the circuit.
  /// @throws std::runtime_error "Given configuration requirement is not feasible: the
  ///         circuit-recording context needs an insecure requirement ..." (security level not
  ///         0); "A recording context that bootstraps needs a target chain index: set
  ///         BootstrapConfig.target_chain_index in the requirement to the chain index bootstrapping
  ///         should reach" for a bootstrappable requirement without a target chain index; the common
  ///         initialisation's errors.
  void initImpl(const HeConfigRequirement& req) override;
  /// The common body only; nothing of the circuit is saved.
  void saveImpl(std::ostream& stream, const PublicFunctions& pf) const override;
  /// The common body, then the bootstrap evaluator.
  void loadImpl(std::istream& stream) override;

private:
  std::vector<uint64_t> modulusChain;
  /// The recording. Placeholders and encoders hold their context as const (as every backend
  /// object does) and record through it, so the recording is mutable; it has its own guards.
  mutable circuit::Circuit circuit;
};

} // namespace orvane
