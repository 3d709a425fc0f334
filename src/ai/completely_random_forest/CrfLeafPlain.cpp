/*
 * Tests whether a plain sample satisfies the column conditions of a decrypted leaf.
 */
#include "ai/completely_random_forest/CrfLeafPlain.h"

#include "ai/completely_random_forest/CrfSampleUtils.h"
#include "math/tensor/DoubleTensor.h"

#include <stdexcept>
#include <utility>

namespace orvane {

CrfLeafPlain::CrfLeafPlain(std::vector<std::set<int>> conditionsVal, int32_t counter0, int32_t counter1)
    : conditions(std::move(conditionsVal)), counters{counter0, counter1}
{}

bool CrfLeafPlain::isLeafCorrect(const DoubleTensor& samples, int s) const
{
  bool reached = true;
  // The loop goes on after a missed condition, so that totals of 0 and then 2 throw instead of
  // returning false.
  for (const std::set<int>& condition : conditions) {
    const double total = CrfSampleUtils::truncatedSum(samples, s, condition);
    if (total != 0 && total != 1)
      throw std::invalid_argument(NOT_ONE_HOT_MESSAGE);
    reached = reached && total == 1;
  }
  return reached;
}

} // namespace orvane
