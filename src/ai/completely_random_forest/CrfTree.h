#pragma once

#include "ai/completely_random_forest/CrfLeaf.h"
#include "ai/completely_random_forest/CrfLeafPlain.h"
#include "ai/completely_random_forest/PredictorDescription.h"

#include <istream>
#include <ostream>
#include <random>
#include <set>
#include <vector>

namespace orvane {

class CTileTensor;
class HeContext;

/// CrfTree is one tree of an encrypted completely random forest: 2^depth leaves, leaf i under
/// the path given by the bits of i from the most significant (0 = left). Its splits are drawn at
/// random from the predictors alone (initRandomWeights); fitting only counts, under encryption,
/// the samples of each label that reach each leaf.
///
/// The tree keeps references to the forest's predictor list and random generator, which must
/// outlive it (the forest rebinds them when it moves trees between lists).
class CrfTree
{
public:
  /// Largest number of leaves that load accepts.
  static constexpr std::size_t MAX_LOADED_LEAVES = 2048;
  /// Largest depth: a tree of it has MAX_LOADED_LEAVES leaves.
  static constexpr int MAX_DEPTH = 11;

  /// SubTree is a contiguous range [first, last] of leaf indexes.
  class SubTree
  {
  public:
    int first = 0;
    int last = 0;
    /// The whole tree of the depth: [0, 2^depth - 1].
    explicit SubTree(int depth);
    SubTree(int first, int last);
    /// [first, first + (last - first) / 2].
    SubTree getLeftSubTree() const;
    /// [last - (last - first) / 2, last].
    SubTree getRightSubTree() const;
  };

  /// A tree without leaves, neither initialised nor fitted.
  CrfTree(const HeContext& he, int depth, const std::vector<PredictorDescription>& predictors, std::mt19937& generator);

  int getDepth() const { return depth; }
  bool getIsInitialized() const { return initialized; }
  bool getIsFitted() const { return fitted; }
  const std::vector<CrfLeaf>& getLeaves() const { return leaves; }
  /// Points the tree at another predictor list and generator (the forest's, after a move).
  void bind(const std::vector<PredictorDescription>& newPredictors, std::mt19937& newGenerator);

  /// Replaces the leaves by 2^depth fresh leaves, draws every split from the generator and marks
  /// the tree initialised.
  /// @throws std::logic_error for a depth outside [1, MAX_DEPTH], no predictors, or a predictor
  ///         of fewer than two columns; the tree is then unchanged.
  void initRandomWeights();
  /// Draws the splits of a range of leaves, in pre-order: for a range of two or more leaves, a
  /// predictor (MathUtils::randInt(0, number of predictors - 1)) and its random partition; the
  /// first set becomes a condition of every leaf of the left half, the second of every leaf of
  /// the right half; then the left half is drawn, then the right half.
  void initRandomWeights(const SubTree& range);
  /// Appends a copy of the set to the conditions of every leaf of the range.
  void addPartitionSubsetToSubtree(const std::set<int>& columns, const SubTree& range);

  /// Returns the sum of the slices of x along dimension 1 at the columns, from the smallest up.
  /// @throws std::logic_error for an empty set; the errors of CTileTensor::getSlice.
  static CTileTensor sumCols(const CTileTensor& x, const std::set<int>& columns);

  /// Adds the counts of a batch to every leaf (computeFit, then commitFit).
  /// @param x The encrypted samples [n, columns].
  /// @param y The encrypted labels [n, 1].
  /// @throws std::runtime_error "this CrfTree is not initialized. Can not fit."
  void fit(const CTileTensor& x, const CTileTensor& y);
  /// Returns every leaf's counters after adding a batch, leaving the tree unchanged: per leaf,
  /// the product (FunctionEvaluator::multiplyMany) of the column sums of its conditions is the
  /// indicator of the samples that reach it, and CrfLeaf::getUpdatedCounters counts them.
  /// @throws std::runtime_error "this CrfTree is not initialized. Can not fit."; the errors of the
  ///         tile-tensor operations.
  std::vector<std::vector<CTileTensor>> computeFit(const CTileTensor& x, const CTileTensor& y) const;
  /// Takes the counters computed by computeFit and marks the tree fitted.
  /// @throws std::logic_error for a number of leaves other than the tree's.
  void commitFit(std::vector<std::vector<CTileTensor>>&& counters);

  /// Empties every leaf's counters and clears the fitted flag; the conditions stay.
  void clearTrainingData();

  /// Returns one plain leaf per leaf, in order, with the counters decrypted and rounded.
  /// @throws std::runtime_error "The tree is not fit yet. Can not decrypt."; the errors of
  ///         CrfLeaf::decryptDecode.
  std::vector<CrfLeafPlain> decryptDecode() const;

  /// Writes the fitted flag, the number of leaves (64-bit) and each leaf.
  void save(std::ostream& stream) const;
  /// Reads the form written by save into fresh leaves, then takes them; the tree is not marked
  /// initialised. A fitted tree of depth d must hold 2^d leaves of d conditions each, with
  /// columns below numCols and packed counters.
  /// @throws std::runtime_error for another number of leaves, a count above the loader maxima,
  ///         an unfitted tree with counts, a fitted one without, or the leaf errors; the tree is
  ///         then unchanged. std::logic_error for a tree depth outside [1, MAX_DEPTH].
  void load(std::istream& stream, int numCols);
  /// Marks a tree loaded fitted as drawn, so that further fits add to its counters: its leaves
  /// hold the conditions of every level (load checks them), which is all that training needs.
  /// The forest calls it on the trees it loads.
  /// @throws std::logic_error for a tree that is not fitted.
  void resumeLoadedTraining();

private:
  const HeContext* he;
  bool initialized = false;
  bool fitted = false;
  int depth;
  const std::vector<PredictorDescription>* predictors;
  std::mt19937* generator;
  std::vector<CrfLeaf> leaves;
};

} // namespace orvane
