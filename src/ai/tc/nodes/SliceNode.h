#pragma once

#include "ai/tc/nodes/TcNode.h"

namespace orvane {

/// SliceNode keeps, for each i, the indexes starts[i] up to but excluding ends[i] of dimension
/// axes[i] of its input (normalised values, steps of 1, as the reader supplies them).
class SliceNode : public TcNode
{
public:
  std::vector<int> starts;
  std::vector<int> ends;
  std::vector<int> axes;

  SliceNode() = default;
  ~SliceNode() override = default;

  std::streamoff save(std::ostream& stream) const override;
  std::streamoff load(std::istream& stream) override;
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return SLICE_NODE; }
  std::string getTypeAsString() const override { return "Slice"; }

  /// Derives the output sizes (ends - starts on each listed axis).
  /// @throws std::out_of_range for lists shorter than axes or an axis that is no dimension; the
  ///         shape's errors for an empty range or a range on an unfixed batch.
  void stepValidateAndInitPlainInfo() override;

  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
};

} // namespace orvane
