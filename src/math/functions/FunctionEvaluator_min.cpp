// Minimum of tiles, through the min/max evaluator.
#include "math/functions/FunctionEvaluator.h"

#include "hebase/CTile.h"
#include "math/functions/MinMaxEvaluator.h"

namespace orvane {

// Both forms of min build a temporary MinMaxEvaluator on this evaluator and its context, silent
// whatever verbosity this evaluator holds, and hand it their arguments unchanged. Nothing is
// checked here, so errors come from that call.
void FunctionEvaluator::min(CTile& res, CTile& ind, const CTile& a, const CTile& b, int gRep, int fRep,
                            double maxAbsVal, bool twiceRes) const
{
  MinMaxEvaluator(he, *this, VERBOSITY_NONE).min(res, ind, a, b, gRep, fRep, maxAbsVal, twiceRes);
}

void FunctionEvaluator::min(CTile& res, std::vector<CTile>& indicators, const std::vector<CTile>& cs, int gRep,
                            int fRep, double maxAbsVal) const
{
  MinMaxEvaluator(he, *this, VERBOSITY_NONE).min(res, indicators, cs, gRep, fRep, maxAbsVal);
}

} // namespace orvane
