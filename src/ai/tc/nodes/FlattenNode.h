#pragma once

#include "ai/tc/nodes/TcNode.h"

namespace orvane {

/// FlattenNode turns a 4-D image tensor into the 2-D [batch, features] tensor of a fully
/// connected node, keeping the input's row-major element order (nothing is transposed).
class FlattenNode : public TcNode
{
public:
  /// Whether this node's layer flattens the data itself rather than leaving it to the fully
  /// connected layer that follows (set by the network builder).
  bool performFlatten = true;

  FlattenNode() = default;

  /// Creates a flatten node with the description of node (TcNode's copy: name, shapes, scale
  /// factors; no weights or links), for a node that flattens the same way.
  explicit FlattenNode(const TcNode& node) : TcNode(node) {}
  ~FlattenNode() override = default;

  /// Saved as TcNode's body and performFlatten as one byte.
  std::streamoff save(std::ostream& stream) const override;
  /// Reads what save writes. A byte of 2 or 3 (bit 1 set: the node stood for a reshape of the model
  /// file, as some saved networks record it) reads as performFlatten bit 0 and the tag
  /// TAG_FILE_RESHAPE. @throws std::runtime_error for a byte above 3.
  std::streamoff load(std::istream& stream) override;
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return FLATTEN_NODE; }
  std::string getTypeAsString() const override { return "Flatten"; }

  /// Requires a 4-D input; the output is [batch, elements per sample] (a fixed batch size kept).
  /// @throws std::runtime_error "Flatten layer must have a 4D input, received the following
  ///         input: <shape>".
  void stepValidateAndInitPlainInfo() override;

  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;

  /// @throws std::runtime_error "FlattenNode::stepRunHe not implemented".
  void stepRunHe(const std::vector<std::shared_ptr<const CTileTensor>>& inputs, CTileTensor& output) const override;
};

} // namespace orvane
