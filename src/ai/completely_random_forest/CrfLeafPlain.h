#pragma once

#include <cstdint>
#include <set>
#include <vector>

namespace orvane {

class DoubleTensor;

/// The number of categories (labels 0 and 1) that the completely random forest distinguishes.
constexpr int CRF_NUM_CATEGORIES = 2;

/// CrfLeafPlain is one decrypted leaf of a completely random forest: the column sets that a
/// sample must satisfy to reach it, one per level from the root down, and the numbers of
/// training samples of category 0 and of category 1 that reached it.
class CrfLeafPlain
{
public:
  /// The refusal of a condition whose total is neither 0 nor 1.
  static constexpr const char* NOT_ONE_HOT_MESSAGE =
      "The given input tensor is invalid. The columns don't form a one-hot representation of the predictors.";

  /// One ordered set of column indexes per level, root first.
  std::vector<std::set<int>> conditions;
  /// The training samples of category 0 and of category 1 that reached the leaf.
  std::vector<int32_t> counters = std::vector<int32_t>(CRF_NUM_CATEGORIES, 0);

  CrfLeafPlain() = default;
  CrfLeafPlain(std::vector<std::set<int>> conditions, int32_t counter0, int32_t counter1);

  /// Returns whether sample (row) s of the samples tensor reaches the leaf: true without
  /// conditions; otherwise every condition's total (the values of the sample's columns in the
  /// set, added with the running sum truncated to an integer; 0 for an empty set) must be 1.
  /// @throws std::invalid_argument "The given input tensor is invalid. The columns don't form a
  ///         one-hot representation of the predictors." for a total other than 0 or 1; the
  ///         non-finite refusal of CrfSampleUtils::truncatedSum; std::out_of_range for a sample or
  ///         column outside the tensor.
  bool isLeafCorrect(const DoubleTensor& samples, int s) const;

  bool operator==(const CrfLeafPlain& other) const = default;
};

} // namespace orvane
