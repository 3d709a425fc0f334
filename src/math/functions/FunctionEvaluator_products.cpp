// Balanced products of tile tensors.
#include "math/functions/FunctionEvaluator.h"

#include "hebase/utils/MathUtils.h"
#include "math/tile/CTileTensor.h"

#include <stdexcept>
#include <string>

namespace orvane {

namespace {

// feProductsMultiplyRange makes res the product of factors[start .. end - 1] (a non-empty range):
// the left part is the largest power of two of factors that leaves the right part non-empty.
void feProductsMultiplyRange(CTileTensor& res, const std::vector<CTileTensor>& factors, int start, int end)
{
  if (end == start + 1) {
    res = factors[start];
    return;
  }
  const int mid = start + static_cast<int>(MathUtils::roundDownToPowerOf2(static_cast<uint64_t>(end - start - 1)));
  feProductsMultiplyRange(res, factors, start, mid);
  if (mid + 1 == end) {
    res.multiply(factors[mid]);
    return;
  }
  CTileTensor right(factors[start].getHeContext());
  feProductsMultiplyRange(right, factors, mid, end);
  res.multiply(right);
}

} // namespace

CTileTensor FunctionEvaluator::multiplyMany(const std::vector<CTileTensor>& factors)
{
  if (factors.empty())
    throw std::invalid_argument("The list of factors is empty");
  CTileTensor res(factors[0].getHeContext());
  multiplyMany(res, factors, 0, static_cast<int>(factors.size()));
  return res;
}

void FunctionEvaluator::multiplyMany(CTileTensor& res, const std::vector<CTileTensor>& factors, int start, int end)
{
  const int n = static_cast<int>(factors.size());
  if (start < 0 || end > n || start >= end)
    throw std::invalid_argument("The range [" + std::to_string(start) + ", " + std::to_string(end) +
                                ") is not inside the list of " + std::to_string(n) + " factors");
  feProductsMultiplyRange(res, factors, start, end);
}

} // namespace orvane
