#include "ai/tc/BinaryBroadcastingUtils.h"

#include <algorithm>

namespace orvane {

namespace {

// bbuAlignedSize returns the size of dimension dim of a result of order n in shape s, right-aligned.
int bbuAlignedSize(const std::vector<int>& s, int n, int dim)
{
  const int gap = n - static_cast<int>(s.size());
  return dim < gap ? 1 : s.at(dim - gap);
}

} // namespace

int BinaryBroadcastingUtils::getMatMulMinApplicableTileOrder(const std::vector<int>& a, const std::vector<int>& b)
{
  const int n = static_cast<int>(std::max(a.size(), b.size()));
  if (n < 3)
    return n + 1;
  for (int i = 0; i <= n - 3; ++i)
    if (bbuAlignedSize(a, n, i) == 1 && bbuAlignedSize(b, n, i) == 1)
      return n;
  return n + 1;
}

} // namespace orvane
