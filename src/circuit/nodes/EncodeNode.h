#pragma once

#include "circuit/nodes/NodeBases.h"

#include <cstdint>
#include <memory>
#include <string>

namespace orvane::circuit {

/// EncodeNode ("ENCODE") encodes the MTile of its one input (an ExtractMTileNode) into a new
/// plaintext at targetChainIndex on its executing device. It shares the MTile, never copies it,
/// and moves it to its own device only as its last consumer. Category 3.
class EncodeNode final : public NonInputNode
{
public:
  /// A node for the loader to fill.
  EncodeNode();
  /// A node of that id whose one input is inputId, encoding at targetChainIndex.
  EncodeNode(uint64_t id, uint64_t inputId, int32_t targetChainIndex);

  int32_t getTargetChainIndex() const { return targetChainIndex; }
  void setTargetChainIndex(int32_t val) { targetChainIndex = val; }

  /// Prepares as every node and keeps the run's context.
  void prepareForCircuitRun(const RunResources& run) override;
  /// Takes the input's MTile (shared), encodes it, releases it and announces readiness.
  /// @throws assert_error "getInputs().size() == 1" or
  ///         "getInputs().at(0)->getNumRemainingConsumers() > 0"; std::runtime_error
  ///         "Input node not ready.", or getOutput's error; executeOp's.
  void execute() override;
  /// Encodes operand 0 into a new plaintext, the node's output.
  /// @throws assert_error "inputs.size() == 1"; std::bad_cast for an operand that is not an
  ///         MTile; std::logic_error when not prepared with a context; std::bad_optional_access
  ///         without executing device; the encoder's errors.
  void executeOp() override;
  const char* getGateListName() const override { return "ENCODE"; }
  int getNodeCategory() const override { return 3; }
  std::shared_ptr<Node> clone() const override;
  std::string getClassNameImpl() const override { return "EncodeNode"; }

  void saveImpl(std::ostream& stream) const override;
  /// Reads the node body and targetChainIndex; nothing changes when it throws.
  void loadImpl(std::istream& stream) override;

private:
  int32_t targetChainIndex = 0;
  const HeContext* he = nullptr;
};

} // namespace orvane::circuit
