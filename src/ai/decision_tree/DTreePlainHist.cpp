/*
 * Tallies pairs in one ordered map and derives the codes from it on demand. The codes reflect the
 * counts as they stood at the last calcTop, so pairs added later stay uncoded until it runs again.
 */
#include "ai/decision_tree/DTreePlainHist.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace orvane {

void DTreePlainHist::add(int feature, double threshold) { ++counts[Key(feature, threshold)]; }

void DTreePlainHist::calcTop(int n)
{
  // The map iterates in key order, and the stable sort keeps that order among equal counts, so the
  // same counts yield the same codes.
  std::vector<std::pair<Key, int>> ordered(counts.begin(), counts.end());
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  long long total = 0;
  for (const auto& [key, count] : ordered)
    total += count;

  codes.clear();
  long long duplicates = 0;
  int given = 0;
  for (const auto& [key, count] : ordered) {
    // Counts descend, so the first 1 ends the search: counts 3, 2, 1 with n = 5 give N0 and N1,
    // and duplicates 2 + 1 = 3 of 6.
    if (given >= n || count == 1)
      break;
    std::string code = "N";
    code += std::to_string(given++);
    codes[key] = std::move(code);
    duplicates += count - 1;
  }
  if (verbose)
    std::cout << duplicates << " duplicate nodes out of " << total << " saved." << std::endl;
}

std::string DTreePlainHist::getCode(int feature, double threshold) const
{
  // Thresholds match by exact double value, without tolerance.
  const auto it = codes.find(Key(feature, threshold));
  return it == codes.end() ? std::string() : it->second;
}

void DTreePlainHist::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  out << "Plain hist " << title << ": " << std::endl;
  for (const auto& [key, count] : counts)
    out << "Ind=" << key.first << ", threshold=" << key.second << " count=" << count << std::endl;
  out << "Codes:" << std::endl;
  // The at lookup finds each key because codes are made from counts, which never loses entries.
  for (const auto& [key, code] : codes)
    out << "Ind=" << key.first << ", threshold=" << key.second << " count=" << counts.at(key) << " code=" << code
        << std::endl;
}

} // namespace orvane
