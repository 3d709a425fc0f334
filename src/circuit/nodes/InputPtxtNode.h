#pragma once

#include "circuit/nodes/Node.h"
#include "circuit/values/LeveledRawValues.h"

#include <memory>
#include <string>

namespace orvane::circuit {

/// InputPtxtNode ("SET") stands for a recorded plaintext: in every run it encodes its raw values
/// at their chain index into a new plaintext on its executing device. Category 4.
///
/// Copies of a node (clone, and so every copy of a circuit) share its raw values until one of
/// them asks to change them: the values of a recording are held once however many copies of the
/// circuit a model keeps.
class InputPtxtNode final : public Node
{
public:
  /// A node for the loader to fill.
  InputPtxtNode();
  /// A node of that id holding a copy of rawValues, compressed.
  InputPtxtNode(const uint64_t& id, const LeveledRawValues& rawValues);

  const LeveledRawValues& getRawValues() const { return *rawValues; }
  /// The raw values to change, for passes that lower their chain index: values shared with a
  /// copy of the node are copied first, so the copies keep theirs. Read through a const node to
  /// keep them shared.
  LeveledRawValues& getRawValues();

  /// Prepares as every node and keeps the run's context.
  void prepareForCircuitRun(const RunResources& run) override;
  /// Encodes the raw values (complex, real, or packed real expanded) at their chain index into a
  /// new plaintext, the node's output.
  /// @throws std::logic_error when the node was not prepared with a context;
  ///         std::bad_optional_access without executing device; std::runtime_error "Bad raw
  ///         values type" for another kind; the encoder's errors.
  void executeOp() override;
  /// executeOp, then setReady; brings nothing. A reuseParams node already ready does nothing.
  void execute() override;
  const char* getGateListName() const override { return "SET"; }
  int getNodeCategory() const override { return 4; }
  std::shared_ptr<Node> clone() const override;
  std::string getClassNameImpl() const override { return "InputPtxtNode"; }

  /// Writes the node body, then the raw values as a complete saved object (header included).
  void saveImpl(std::ostream& stream) const override;
  /// Reads the node body and the raw values; nothing changes when it throws.
  void loadImpl(std::istream& stream) override;

private:
  /// Never null; shared with the node's copies until getRawValues (non-const) copies it.
  std::shared_ptr<LeveledRawValues> rawValues;
  const HeContext* he = nullptr;
};

} // namespace orvane::circuit
