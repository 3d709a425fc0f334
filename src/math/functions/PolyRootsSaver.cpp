/*
 * Keeps a polynomial in monic form beside its roots and recognizes the same polynomial under
 * another constant factor. The constructor normalizes once, and isEqual normalizes only the
 * candidate. The roots take no part in the comparison.
 */
#include "math/functions/PolyRootsSaver.h"

#include "hebase/utils/MathUtils.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace orvane {

PolyRootsSaver::PolyRootsSaver(const std::vector<double>& coefs, const std::vector<std::complex<double>>& roots)
    : coefs(coefs), roots(roots)
{
  // This also refuses empty coefs, which back() below relies on.
  if (roots.size() + 1 != coefs.size())
    throw std::invalid_argument("Can not create PolyRootsSaver: The number of coefficients should be greater by one "
                                "than the number of roots. " +
                                std::to_string(coefs.size()) + " coefficients are given, while " +
                                std::to_string(roots.size()) + " roots are given.");
  // For example {2, -6, 4} is stored as {0.5, -1.5, 1}.
  const double last = this->coefs.back();
  for (double& c : this->coefs)
    c /= last;
}

bool PolyRootsSaver::isEqual(const std::vector<double>& other, double eps) const
{
  if (other.size() != coefs.size())
    return false;
  if (other.empty())
    return true;
  const double last = other.back();
  for (std::size_t i = 0; i < coefs.size(); ++i) {
    const double normalized = other[i] / last;
    // A zero leading coefficient in other yields infinity or NaN here, which ends in false.
    if (!std::isfinite(normalized) || !MathUtils::isEqual(coefs[i], normalized, eps))
      return false;
  }
  return true;
}

} // namespace orvane
