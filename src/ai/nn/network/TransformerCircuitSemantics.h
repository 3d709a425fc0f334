#pragma once

#include "hebase/utils/Printable.h"

#include <cstdint>
#include <string>
#include <vector>

namespace orvane {

class TcNode;
class TensorCircuit;

/// TransformerCircuitSemantics finds, in a transformer network's circuit, the groups of
/// element-wise nodes that start at polynomial activations (the activations, additions,
/// subtractions and multiplications with plain tensors or same-shaped data, and reshapes that keep
/// the shape), and tags where a large group (more than 20 members) begins and ends: its roots get
/// TAG_LARGE_ACTIVATION_ROOT and its sinks TAG_LARGE_ACTIVATION_END. The activation layers read the
/// tags to repack their data for the duration of the group. A group in which a sink also feeds a
/// member is not tagged (skipped).
///
/// Created on a circuit, run once; the tags, saved with the circuit's nodes, are the only lasting
/// result. Runs on the caller's thread and writes the nodes without a lock.
class TransformerCircuitSemantics
{
public:
  static const std::string TAG_LARGE_ACTIVATION_ROOT;
  static const std::string TAG_LARGE_ACTIVATION_END;

  /// Group is one group of element-wise nodes.
  struct Group
  {
    /// The polynomial activations that start the group, all fed by one producer.
    std::vector<int32_t> roots;
    /// Every node of the group, roots included, in joining order.
    std::vector<int32_t> members;
    /// The members with at least one consumer outside the group.
    std::vector<int32_t> sinks;
    /// The group's index in the list of groups.
    int32_t id = -1;
    /// Whether no sink also feeds a member of the group.
    bool isolatedSinks = true;
  };

  /// An analysis of circuit (which must outlive it) printing at verbosity: the summary line from
  /// VERBOSITY_LOW, the groups from VERBOSITY_REGULAR.
  TransformerCircuitSemantics(TensorCircuit& circuit, Verbosity verbosity);

  /// Finds the groups and tags the circuit's nodes (tags already present stay, once).
  /// @throws assert_error "parents.size() == 1", "parents.size() == 2", "inputs.size() == 1" for a
  ///         node with another number of producers than its kind has; std::out_of_range for a
  ///         unary element-wise node without a weight shape.
  void run();

  /// Returns whether node (at index) keeps its data input's shape and works element by element.
  /// @throws as run.
  bool isElementwise(int index, const TcNode& node) const;

  /// Fills group's sinks and isolatedSinks from the current group assignment.
  void computeSinks(Group& group) const;

  /// Tags the roots and sinks of every group of more than 20 members with isolated sinks; prints
  /// the summary line from VERBOSITY_LOW.
  void markTags(const std::vector<Group>& groups);

  /// Prints one group: its size, isolated sinks, roots with their producers, and the consumers
  /// outside the group with the member they consume.
  void printGroup(const Group& group) const;

  /// Returns the first run of decimal digits in name as a number.
  /// @throws std::runtime_error "Cannot find number in layer name: <name>"; std::out_of_range for
  ///         a number beyond int32.
  static int32_t extractNumberFromLayerName(const std::string& name);

  /// Per node, the id of its group (-1 for none). Filled by run.
  const std::vector<int32_t>& getNodeGroup() const { return nodeGroup; }
  /// Per node, the id of the group whose roots it feeds (-1 for none). Filled by run.
  const std::vector<int32_t>& getProducerGroup() const { return producerGroup; }

private:
  std::vector<int32_t> nodeGroup;
  std::vector<int32_t> producerGroup;
  TensorCircuit& circuit;
  Verbosity verbosity;
};

} // namespace orvane
