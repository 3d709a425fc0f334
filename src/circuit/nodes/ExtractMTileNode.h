#pragma once

#include "circuit/nodes/Node.h"

#include <complex>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvane::circuit {

class Circuit;

/// ExtractMTileNode ("EXTRACT_MTILE") cuts one tile of a tensor of the tensor repository at
/// replay: its output is an MTile of the tile's slot values (real values become complex values
/// with imaginary part 0). It has no inputs; its consumer is the EncodeNode that encodes the
/// tile. Category 4.
///
/// Its chain index is the one the recording gives it (0 until then): an MTile has none of its own.
class ExtractMTileNode final : public Node
{
public:
  /// A node for the loader to fill.
  ExtractMTileNode();
  /// A node of that id for tile tileFlatIndex of tensor tensorId; no input ids.
  ExtractMTileNode(uint64_t id, int32_t tensorId, int32_t tileFlatIndex);

  int32_t getTensorId() const { return tensorId; }
  int32_t getTileFlatIndex() const { return tileFlatIndex; }

  /// Returns the real values of the tile in repository, empty for a complex tensor.
  /// @throws the repository's errors (unknown tensor, tile outside the shape).
  std::vector<double> getRawValues(const TensorRepository& repository) const;
  /// Returns the complex values of the tile in repository.
  /// @throws the repository's errors, also for a real tensor.
  std::vector<std::complex<double>> getRawValuesComplex(const TensorRepository& repository) const;
  /// Returns the content signature of the tile's values (real when there are some, otherwise
  /// complex) with the chain index mixed in last: equal tiles encoded at one chain index have
  /// equal signatures, whatever their tensor ids and tile indexes.
  /// @throws the repository's errors.
  uint64_t getSignature(const TensorRepository& repository, int chainIndex) const;
  /// The three forms above on the circuit's own tensor repository (defined with the circuit).
  std::vector<double> getRawValues(const Circuit& circuit) const;
  std::vector<std::complex<double>> getRawValuesComplex(const Circuit& circuit) const;
  uint64_t getSignature(const Circuit& circuit, int chainIndex) const;

  /// Prepares as every node and keeps the run's context and tensor repository.
  void prepareForCircuitRun(const RunResources& run) override;
  /// Makes the output MTile from the tile's values.
  /// @throws std::logic_error when the node was not prepared with a context and a repository;
  ///         the repository's errors; assert_error when the tile has more values than the
  ///         context's slots.
  void executeOp() override;
  /// executeOp, then setReady. A reuseParams node already ready does nothing.
  void execute() override;
  /// Writes " Tensor ID: <tensorId>, Tile flat index: <tileFlatIndex>".
  void printGateListParameters(std::ostream& out) const override;
  const char* getGateListName() const override { return "EXTRACT_MTILE"; }
  int getNodeCategory() const override { return 4; }
  std::shared_ptr<Node> clone() const override;
  std::string getClassNameImpl() const override { return "ExtractMTileNode"; }

  void saveImpl(std::ostream& stream) const override;
  /// Reads the node body, tensorId and tileFlatIndex; nothing changes when it throws.
  void loadImpl(std::istream& stream) override;

private:
  int32_t tensorId = 0;
  int32_t tileFlatIndex = 0;
  const HeContext* he = nullptr;
  const TensorRepository* tensorRepository = nullptr;
};

} // namespace orvane::circuit
