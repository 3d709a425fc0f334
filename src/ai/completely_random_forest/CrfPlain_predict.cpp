// The predictions of CrfPlain. A sample reaches a leaf when each of the leaf's conditions adds up
// to 1 over the sample's columns, and every condition's total must be 0 or 1
// (CrfLeafPlain::isLeafCorrect). Leaves of one tree share the conditions of their common
// ancestors, so each tree is first reduced to its distinct column sets: a sample's total of each
// set is computed once, and a leaf is reached when the totals of all its sets are 1.
#include "ai/completely_random_forest/CrfPlain.h"

#include "ai/completely_random_forest/CrfSampleUtils.h"
#include "hebase/utils/MemoryUtils.h"
#include "hebase/utils/OmpParallelFor.h"
#include "math/tensor/DoubleTensor.h"

#include <map>
#include <stdexcept>
#include <string>

namespace orvane {

namespace {

// CrfPlainTreePlan holds the distinct condition sets of one tree and, per leaf, the indexes of its
// sets (those of leaf l are leafSets[leafStart[l]] to leafSets[leafStart[l + 1] - 1]).
struct CrfPlainTreePlan
{
  std::vector<std::vector<int>> sets;
  std::vector<int> leafStart;
  std::vector<int> leafSets;
};

std::vector<CrfPlainTreePlan> crfPlainMakePlans(const std::vector<std::vector<CrfLeafPlain>>& trees)
{
  std::vector<CrfPlainTreePlan> plans(trees.size());
  for (std::size_t t = 0; t < trees.size(); ++t) {
    CrfPlainTreePlan& plan = plans[t];
    std::map<std::set<int>, int> index;
    plan.leafStart.push_back(0);
    for (const CrfLeafPlain& leaf : trees[t]) {
      for (const std::set<int>& condition : leaf.conditions) {
        auto [it, added] = index.emplace(condition, static_cast<int>(plan.sets.size()));
        if (added)
          plan.sets.emplace_back(condition.begin(), condition.end());
        plan.leafSets.push_back(it->second);
      }
      plan.leafStart.push_back(static_cast<int>(plan.leafSets.size()));
    }
  }
  return plans;
}

// crfPlainFindReachedLeaves sets reached to the leaves of the tree that the row reaches, in order,
// and throws notOneHot for a set whose total is neither 0 nor 1. totals is scratch space.
void crfPlainFindReachedLeaves(const CrfPlainTreePlan& plan, const double* row, const std::string& notOneHot,
                               std::vector<char>& totals, std::vector<int>& reached)
{
  totals.resize(plan.sets.size());
  for (std::size_t i = 0; i < plan.sets.size(); ++i) {
    const double total = CrfSampleUtils::truncatedSum(row, plan.sets[i]);
    if (total != 0 && total != 1)
      throw std::invalid_argument(notOneHot);
    totals[i] = total == 1;
  }
  reached.clear();
  const int numLeaves = static_cast<int>(plan.leafStart.size()) - 1;
  for (int l = 0; l < numLeaves; ++l) {
    bool all = true;
    for (int k = plan.leafStart[l]; all && k < plan.leafStart[l + 1]; ++k)
      all = totals[plan.leafSets[k]] != 0;
    if (all)
      reached.push_back(l);
  }
}

// crfPlainForEachReachedLeaf calls f(sample, tree, leaf) for every sample of the rows and every
// leaf it reaches, tree by tree, in one parallel loop over the samples (f writes only its
// sample's results). who, the call, is put first in the refusal of samples that are not one-hot.
template <class F>
void crfPlainForEachReachedLeaf(const std::vector<std::vector<CrfLeafPlain>>& trees, const std::vector<double>& rows,
                                int numCols, const std::string& who, F&& f)
{
  const std::string notOneHot =
      who.empty() ? std::string(CrfLeafPlain::NOT_ONE_HOT_MESSAGE)
                  : who + ": " + CrfLeafPlain::NOT_ONE_HOT_MESSAGE + CrfSampleUtils::ONE_HOT_PREDICT_FIX;
  const std::vector<CrfPlainTreePlan> plans = crfPlainMakePlans(trees);
  const int numSamples = static_cast<int>(rows.size() / numCols);
  MemoryUtils::requireRunThreads();
  // A thread's working lists: the totals of the conditions and the leaves reached.
  struct Work
  {
    std::vector<char> totals;
    std::vector<int> reached;
  };
  parallelForWithState(
      numSamples, [] { return Work(); },
      [&](Work& w, int s) {
        const double* row = rows.data() + static_cast<std::size_t>(s) * numCols;
        for (std::size_t t = 0; t < plans.size(); ++t) {
          crfPlainFindReachedLeaves(plans[t], row, notOneHot, w.totals, w.reached);
          for (int l : w.reached)
            f(s, static_cast<int>(t), l);
        }
      });
}

} // namespace

std::vector<double> CrfPlain::computeScores(const std::vector<double>& rows, const std::string& who) const
{
  const int numSamples = static_cast<int>(rows.size() / numCols);
  const double numTrees = static_cast<double>(trees.size());
  std::vector<double> scores(2 * static_cast<std::size_t>(numSamples), 0.0);
  crfPlainForEachReachedLeaf(trees, rows, numCols, who, [&](int s, int t, int l) {
    const CrfLeafPlain& leaf = trees[t][l];
    const double w0 = leaf.counters[0] * categoryWeights[0];
    const double w1 = leaf.counters[1] * categoryWeights[1];
    double* score = scores.data() + 2 * static_cast<std::size_t>(s);
    if (predictionMethod == PREDICTION_METHOD_SUM) {
      score[0] += w0;
      score[1] += w1;
    } else {
      const double v = w0 + w1;
      if (v == 0)
        return;
      score[0] += (w0 / v) / numTrees;
      score[1] += (1 - w0 / v) / numTrees;
    }
  });
  return scores;
}

std::vector<double> CrfPlain::getScores(const DoubleTensor& samples, const std::string& who) const
{
  requireTrees();
  const std::vector<double> rows = getCheckedRows(samples, who);
  reportSamplesWithZeroPredictors(findSamplesWithZeroPredictors(rows, who));
  return computeScores(rows, who);
}

void CrfPlain::predictAux(DoubleTensor& out, const DoubleTensor& samples) const
{
  const std::vector<double> scores = getScores(samples, "");
  DoubleTensor res;
  res.init({samples.getDimSize(0), CRF_NUM_CATEGORIES}, scores, false);
  out = std::move(res);
}

void CrfPlain::predictProba(DoubleTensor& out, const DoubleTensor& samples) const
{
  std::vector<double> vals = getScores(samples, "CrfPlain.predict_proba");
  for (std::size_t i = 0; i < vals.size(); i += 2) {
    const double total = vals[i] + vals[i + 1];
    if (total == 0) {
      vals[i] = nanProba[0];
      vals[i + 1] = nanProba[1];
    } else {
      vals[i] /= total;
      vals[i + 1] /= total;
    }
  }
  DoubleTensor res;
  res.init({samples.getDimSize(0), CRF_NUM_CATEGORIES}, vals, false);
  out = std::move(res);
}

void CrfPlain::predict(DoubleTensor& out, const DoubleTensor& samples) const
{
  const std::vector<double> vals = getScores(samples, "CrfPlain.predict");
  std::vector<double> categories(vals.size() / 2);
  for (std::size_t s = 0; s < categories.size(); ++s) {
    double s0 = vals[2 * s];
    double s1 = vals[2 * s + 1];
    if (s0 + s1 == 0) {
      s0 = nanProba[0];
      s1 = nanProba[1];
    }
    categories[s] = s0 < s1 ? 1 : 0;
  }
  DoubleTensor res;
  res.init({static_cast<int>(categories.size()), 1}, categories, false);
  out = std::move(res);
}

void CrfPlain::predictCountAllTrees(DoubleTensor& out, const DoubleTensor& samples) const
{
  requireTrees();
  const std::string who = "CrfPlain.predict_count_all_trees";
  const std::vector<double> rows = getCheckedRows(samples, who);
  reportSamplesWithZeroPredictors(findSamplesWithZeroPredictors(rows, who));
  const int numSamples = samples.getDimSize(0);
  std::vector<double> counts(trees.size() * numSamples * CRF_NUM_CATEGORIES, 0.0);
  crfPlainForEachReachedLeaf(trees, rows, numCols, who, [&](int s, int t, int l) {
    const std::size_t at = (static_cast<std::size_t>(t) * numSamples + s) * CRF_NUM_CATEGORIES;
    counts[at] = trees[t][l].counters[0];
    counts[at + 1] = trees[t][l].counters[1];
  });
  DoubleTensor res;
  res.init({static_cast<int>(trees.size()), numSamples, CRF_NUM_CATEGORIES}, counts, false);
  out = std::move(res);
}

} // namespace orvane
