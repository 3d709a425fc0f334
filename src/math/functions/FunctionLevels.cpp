/*
 * Measures how many chain indexes an evaluation uses by running it once at COUNT_DEPTH and reading
 * how far the chain index fell, then compares that with what the real input has left.
 * requireForTile and requireForTensor wrap the evaluation in a deferred count and pass it to
 * require, which throws before the caller has changed its tile. The dry run receives its own
 * evaluator and its own input, so the real operand is only asked for its context and chain index.
 */
#include "math/functions/FunctionLevels.h"

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/LevelCheck.h"
#include "hebase/mockup/EmptyContext.h"
#include "math/functions/FunctionEvaluator.h"
#include "math/functions/TTFunctionEvaluator.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/TTEncoder.h"
#include "math/tile/TTShape.h"

#include <memory>
#include <stdexcept>
#include <vector>

namespace orvane {

namespace {

// A fresh empty context of one slot at the counting depth.
std::shared_ptr<EmptyContext> countingContext()
{
  auto empty = std::make_shared<EmptyContext>();
  empty->init(HeConfigRequirement::insecure(1, FunctionLevels::COUNT_DEPTH, -1, -1));
  return empty;
}

} // namespace

int FunctionLevels::countTileLevels(const TileOp& op)
{
  try {
    const std::shared_ptr<EmptyContext> empty = countingContext();
    CTile x(*empty);
    Encoder(*empty).encodeEncrypt(x, std::vector<double>{0.5}, -1);
    const FunctionEvaluator fe(*empty, VERBOSITY_NONE);
    op(fe, x);
    return COUNT_DEPTH - x.getChainIndex();
  } catch (const std::exception&) {
    // A failed dry run does not block the caller: with -1, require finds needed <= chainIndex for
    // every non-negative chain index and returns, so the real evaluation goes ahead and reports
    // its own error.
    return -1;
  }
}

int FunctionLevels::countTensorLevels(const TensorOp& op)
{
  try {
    const std::shared_ptr<EmptyContext> empty = countingContext();
    DoubleTensor values(std::vector<int>{1});
    values.init(std::vector<double>{0.5});
    CTileTensor x(*empty);
    TTEncoder(*empty).encodeEncrypt(x, TTShape(std::vector<int>{1}), values, -1);
    const TTFunctionEvaluator tfe(*empty);
    op(tfe, x);
    return COUNT_DEPTH - x.getChainIndex();
  } catch (const std::exception&) {
    return -1;
  }
}

bool FunctionLevels::isChecked(const HeContext& he)
{
  // The counting contexts themselves (top chain index COUNT_DEPTH) are not checked: an
  // evaluation counted there would count its inner evaluations again.
  return !he.getBootstrappable() && he.getTraits().getUsesChainIndices() && he.getTopChainIndex() < COUNT_DEPTH;
}

bool FunctionLevels::isChecked(const HeContext& he, Refresh refresh)
{
  // With automatic bootstrapping off, nothing refreshes such an evaluation, so the remaining two
  // conditions decide. The one-argument overload would answer false for every bootstrappable
  // context.
  if (refresh == Refresh::automaticOnly && he.getBootstrappable() && !he.getAutomaticBootstrapping())
    return he.getTraits().getUsesChainIndices() && he.getTopChainIndex() < COUNT_DEPTH;
  return isChecked(he);
}

void FunctionLevels::require(const HeContext& he, int chainIndex, const std::string& operation,
                             const std::function<int()>& count, Refresh refresh,
                             const std::function<std::string(int)>& advice)
{
  // Both exits come before count(), so an unchecked evaluation does not pay for a dry run.
  if (!isChecked(he, refresh) || chainIndex >= COUNT_DEPTH)
    return;
  const int needed = count();
  // Equality passes: an evaluation that needs 7 levels may start at chain index 7 and end at 0.
  if (needed <= chainIndex)
    return;
  throw std::invalid_argument(LevelCheck::text(he, operation, needed, chainIndex) +
                              (advice ? ": " + advice(needed) : std::string()));
}

void FunctionLevels::requireForTile(const CTile& x, const std::string& operation, const TileOp& op, Refresh refresh)
{
  // Capturing op by reference is enough because require calls the lambda before it returns and
  // does not keep it.
  require(
      x.getHeContext(), x.getChainIndex(), operation, [&op] { return countTileLevels(op); }, refresh);
}

void FunctionLevels::requireForTensor(const CTileTensor& x, const std::string& operation, const TensorOp& op,
                                      Refresh refresh)
{
  require(
      x.getHeContext(), x.getChainIndex(), operation, [&op] { return countTensorLevels(op); }, refresh);
}

} // namespace orvane
