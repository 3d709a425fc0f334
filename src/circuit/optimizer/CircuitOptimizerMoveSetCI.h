#pragma once

#include "circuit/optimizer/CircuitOptimizer.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace orvane::circuit {

/// CircuitOptimizerMoveSetCI recomputes the chain indexes of a recorded circuit from its
/// structure, so that every operation runs at the lowest chain index that still lets all later
/// operations be computed.
///
/// The upward pass (from the circuit's ends to its inputs) works out each node's need, the lowest
/// chain index its inputs must carry, and removes every "SET_CI" node and every bootstrap whose
/// consumers need no more than a bootstrappable input already carries. The downward pass (from
/// the inputs) lowers each node's chain index to what its consumers need, lowers the encoding
/// chain index of plain inputs and encoded plaintexts, and inserts one "SET_CI" node on every
/// edge (one per operand position) whose consumer needs less than its producer delivers. A
/// plaintext ("SET" or "ENCODE") is never followed by a "SET_CI" node, which works on
/// ciphertexts: consumers that need less than it delivers read a copy encoded at their chain
/// index instead, one copy per chain index. Input ciphertexts and kept bootstraps keep their
/// chain index.
class CircuitOptimizerMoveSetCI : public CircuitOptimizer
{
public:
  /// NamedCounters counts events by name, reported in ascending byte order of the names.
  class NamedCounters
  {
  public:
    /// Adds 1 to the counter of that name, creating it with 1 when absent.
    void increment(const std::string& name) { ++counts[name]; }
    const std::map<std::string, int32_t>& getCounts() const { return counts; }

  private:
    std::map<std::string, int32_t> counts;
  };

  /// Needs or depths by node id.
  using NodeValues = std::map<uint64_t, int>;

  /// @param minChainIndexForBootstrapping The lowest chain index at which a ciphertext can be
  ///        bootstrapped; 0 for a context without bootstrapping.
  CircuitOptimizerMoveSetCI(int verbose, int minChainIndexForBootstrapping)
      : CircuitOptimizer(verbose), minChainIndexForBootstrapping(minChainIndexForBootstrapping)
  {}

  int getMinChainIndexForBootstrapping() const { return minChainIndexForBootstrapping; }

  /// Runs the upward and the downward pass on the circuit in place (building its edges first
  /// when needed).
  /// @throws std::runtime_error "Unexpected rise in chain index due to optimization" when a
  ///         plain input or encode node would be encoded above its recorded chain index, or an
  ///         input ciphertext carries less than its consumers need; "expecting InputPtxtNode",
  ///         "expecting EncodeNode", "expecting InputCtxtNode" for a node of the wrong class;
  ///         "Unexpected rise of CI " (getNodeDepthConsumption); std::out_of_range for a missing
  ///         need or depth or a "SELECTOR" without input. Changes made so far stay.
  void optimize(Circuit& circuit) override;

  /// Fills depths and needs from the ends of the circuit towards its inputs; removes every
  /// "SET_CI" node and every unneeded bootstrap.
  void upwardPass(Circuit& circuit, NodeValues& needs, NodeValues& depths, NamedCounters& counters);

  /// Sets every chain index from the inputs towards the ends and inserts "SET_CI" nodes; runs
  /// after upwardPass with its maps.
  void downwardPass(Circuit& circuit, NodeValues& needs, NodeValues& depths, NamedCounters& counters);

  /// Inserts a "SET_CI" node with target chainIndex on one edge from producer to consumer (one
  /// operand position) and returns it. The new node takes a new id from the circuit, the
  /// producer's metadata, the target as chain index and the consumer's execution index.
  std::shared_ptr<Node> addSetCINode(Circuit& circuit, std::shared_ptr<Node>& producer, std::shared_ptr<Node>& consumer,
                                     int chainIndex);

  /// Adds a copy of a plaintext producer ("SET": its raw values; "ENCODE": the same extraction)
  /// encoded at chainIndex and returns it, without consumers. The copy takes a new id from the
  /// circuit and the producer's metadata, with chainIndex as chain index.
  /// @throws std::runtime_error "expecting InputPtxtNode" or "expecting EncodeNode" for a
  ///         producer of another class.
  std::shared_ptr<Node> addLoweredPlaintext(Circuit& circuit, const std::shared_ptr<Node>& producer, int chainIndex);

private:
  int32_t minChainIndexForBootstrapping;

  /// Returns whether an encoding recorded at chain index recorded must be lowered to need,
  /// printing the trace and counting under "reduced " and the node's gate when it must.
  /// @throws std::runtime_error "Unexpected rise in chain index due to optimization" when need
  ///         is above recorded.
  bool mustLowerEncoding(const Node& node, int32_t recorded, int32_t need, const char* what,
                         NamedCounters& counters) const;
};

} // namespace orvane::circuit
