#pragma once

#include "ai/completely_random_forest/Crf.h"
#include "ai/completely_random_forest/CrfPlain.h"
#include "common/ErrorText.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/EmptyContext.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/CTileTensor.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <set>
#include <utility>
#include <vector>

namespace orvane::test {

/// The predictors of the test data: three categorical predictors (3, 2 and 4 columns) and one
/// ordinal predictor (4 columns), 13 columns in all.
inline std::vector<PredictorDescription> crfPredictors()
{
  return {PredictorDescription(0, {0, 1, 2}), PredictorDescription(0, {3, 4}), PredictorDescription(0, {5, 6, 7, 8}),
          PredictorDescription(1, {9, 10, 11, 12})};
}

/// Seeded one-hot samples of the test predictors and their labels.
struct CrfData
{
  DoubleTensor x;                    // [n, 13]
  DoubleTensor y;                    // [n, 1]
  std::vector<std::vector<int>> hot; // per sample, the column of value 1 of each predictor
  std::vector<int> labels;
};

/// Returns n seeded samples: one random column per predictor; the label is 1 mostly when the
/// first predictor takes its first value or the ordinal one is high, flipped with probability
/// 1/8.
inline CrfData crfData(int n = 64, unsigned seed = 7)
{
  const std::vector<PredictorDescription> predictors = crfPredictors();
  std::mt19937 g(seed);
  CrfData d;
  std::vector<double> xs;
  std::vector<double> ys;
  for (int s = 0; s < n; ++s) {
    std::vector<int> hot;
    std::vector<double> row(13, 0.0);
    for (const PredictorDescription& p : predictors) {
      std::vector<int> cols(p.columns.begin(), p.columns.end());
      const int col = cols[std::uniform_int_distribution<int>(0, static_cast<int>(cols.size()) - 1)(g)];
      row[col] = 1;
      hot.push_back(col);
    }
    int label = (hot[0] == 0 || hot[3] >= 11) ? 1 : 0;
    if (std::uniform_int_distribution<int>(0, 7)(g) == 0)
      label = 1 - label;
    xs.insert(xs.end(), row.begin(), row.end());
    ys.push_back(label);
    d.hot.push_back(hot);
    d.labels.push_back(label);
  }
  d.x.init({n, 13}, xs, false);
  d.y.init({n, 1}, ys, false);
  return d;
}

/// Returns a mockup context.
inline std::shared_ptr<HeContext> crfMockup(int slots = 64, int depth = 6)
{
  return HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(slots, depth, 40, 10));
}

/// Returns an empty (counting) context.
inline std::shared_ptr<EmptyContext> crfEmpty(int slots = 64, int depth = 6)
{
  auto he = std::make_shared<EmptyContext>();
  he->init(HeConfigRequirement::insecure(slots, depth, 40, 10));
  return he;
}

/// The leaves of a forest: per tree, per leaf, the conditions.
using CrfForestConditions = std::vector<std::vector<std::vector<std::set<int>>>>;

/// Returns the conditions of a forest's trees.
inline CrfForestConditions crfConditionsOf(const Crf& crf)
{
  CrfForestConditions res;
  for (const CrfTree& tree : crf.getTrees()) {
    res.emplace_back();
    for (const CrfLeaf& leaf : tree.getLeaves())
      res.back().push_back(leaf.getConditions());
  }
  return res;
}

/// An independent drawing of the forest: the same pre-order sequence from its own generator and
/// the standard library's uniform distribution.
class CrfReferenceDrawing
{
public:
  CrfReferenceDrawing(uint32_t seed, std::vector<PredictorDescription> predictorsVal)
      : g(seed), predictors(std::move(predictorsVal))
  {}

  /// Draws numTrees trees of the depth, continuing the generator.
  CrfForestConditions forest(int numTrees, int depth)
  {
    CrfForestConditions res;
    for (int t = 0; t < numTrees; ++t) {
      std::vector<std::vector<std::set<int>>> leaves(std::size_t(1) << depth);
      draw(leaves, 0, static_cast<int>(leaves.size()) - 1);
      res.push_back(leaves);
    }
    return res;
  }

private:
  std::mt19937 g;
  std::vector<PredictorDescription> predictors;

  int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(g); }

  std::pair<std::set<int>, std::set<int>> partition(const PredictorDescription& p)
  {
    std::vector<int> cols(p.columns.begin(), p.columns.end());
    if (p.isOrdinal) {
      const int k = uniform(1, static_cast<int>(cols.size()) - 1);
      return {std::set<int>(cols.begin(), cols.begin() + k), std::set<int>(cols.begin() + k, cols.end())};
    }
    while (true) {
      std::set<int> a;
      std::set<int> b;
      for (int c : cols)
        (uniform(0, 1) == 1 ? b : a).insert(c);
      if (!a.empty() && !b.empty())
        return {a, b};
    }
  }

  void draw(std::vector<std::vector<std::set<int>>>& leaves, int first, int last)
  {
    if (first == last)
      return;
    const auto [a, b] = partition(predictors[uniform(0, static_cast<int>(predictors.size()) - 1)]);
    const int mid = first + (last - first) / 2;
    for (int i = first; i <= mid; ++i)
      leaves[i].push_back(a);
    draw(leaves, first, mid);
    for (int i = mid + 1; i <= last; ++i)
      leaves[i].push_back(b);
    draw(leaves, mid + 1, last);
  }
};

/// Returns the counts of a plain recount: per tree and leaf, the samples of label 0 and of label 1
/// whose hot column of some predictor lies in each condition of the leaf.
inline std::vector<std::vector<std::pair<int, int>>> crfRecount(const CrfForestConditions& forest, const CrfData& d)
{
  std::vector<std::vector<std::pair<int, int>>> res;
  for (const auto& tree : forest) {
    res.emplace_back();
    for (const auto& conditions : tree) {
      std::pair<int, int> count{0, 0};
      for (std::size_t s = 0; s < d.hot.size(); ++s) {
        bool reached = true;
        for (const std::set<int>& condition : conditions) {
          bool any = false;
          for (int col : d.hot[s])
            any = any || condition.count(col) > 0;
          reached = reached && any;
        }
        if (reached)
          (d.labels[s] == 1 ? count.second : count.first)++;
      }
      res.back().push_back(count);
    }
  }
  return res;
}

/// Returns the counters of a plain forest in the recount's form.
inline std::vector<std::vector<std::pair<int, int>>> crfCountsOf(const CrfPlain& plain)
{
  std::vector<std::vector<std::pair<int, int>>> res;
  for (const auto& tree : plain.getTrees()) {
    res.emplace_back();
    for (const CrfLeafPlain& leaf : tree)
      res.back().emplace_back(leaf.counters[0], leaf.counters[1]);
  }
  return res;
}

/// Returns the conditions of a plain forest.
inline CrfForestConditions crfConditionsOf(const CrfPlain& plain)
{
  CrfForestConditions res;
  for (const auto& tree : plain.getTrees()) {
    res.emplace_back();
    for (const CrfLeafPlain& leaf : tree)
      res.back().push_back(leaf.conditions);
  }
  return res;
}

/// Returns a trainer with the test predictors, fitted on the data.
inline std::unique_ptr<Crf> crfFitted(const HeContext& he, const CrfData& d, int numTrees, int depth, uint32_t seed)
{
  auto crf = std::make_unique<Crf>(he);
  crf->setHyperParams(numTrees, depth, crfPredictors(), seed);
  CTileTensor x(he);
  CTileTensor y(he);
  crf->encodeEncryptInput(x, y, d.x, d.y);
  crf->fit(x, y);
  return crf;
}

} // namespace orvane::test
