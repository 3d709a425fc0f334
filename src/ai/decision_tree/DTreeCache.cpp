/*
 * Computes each distinct threshold comparison once per input and shares the result among the nodes
 * that carry its code. Entries are added first; calcComparisonResult then fills an entry's result
 * on first request and returns it afterwards. A stored result is not tied to the x it came from,
 * so clearResults must run before another input is compared.
 */
#include "ai/decision_tree/DTreeCache.h"

#include "ai/decision_tree/DTreeNode.h"
#include "ai/decision_tree/DTreeNodeEvaluator.h"
#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/Tile.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/CheckedForm.h"

#include <stdexcept>

namespace orvane {

DTreeCache::DTreeCache(const HeContext& he, std::shared_ptr<const DTreeNodeEvaluator> evaluator)
    : he(&he), evaluator(std::move(evaluator))
{
  // The parameter of the same name has been moved from, so the member is tested.
  if (!this->evaluator)
    throw std::invalid_argument("DTreeCache: the evaluator is null");
}

void DTreeCache::addEntry(const std::string& code, const std::shared_ptr<Tile>& threshold)
{
  if (!threshold)
    throw std::invalid_argument("DTreeCache: the threshold of entry " + code + " is null");
  // The first threshold of a code stays; later ones are dropped.
  if (entries.count(code) > 0)
    return;
  DTreeCacheEntry entry(code, threshold);
  // A std::mutex cannot be moved, so the entry holds it by pointer.
  entry.mutex = std::make_shared<std::mutex>();
  entries.emplace(code, std::move(entry));
}

bool DTreeCache::hasEntry(const std::string& code) const { return entries.count(code) > 0; }

std::shared_ptr<CTile> DTreeCache::calcComparisonResult(const std::string& entryCode, const CTile& x,
                                                        bool& calculated) const
{
  const auto it = entries.find(entryCode);
  if (it == entries.end())
    throw std::invalid_argument("Internal error: entryCode " + entryCode + " does not exist");
  DTreeCacheEntry& entry = it->second;
  // Threads wait only for the same code; the map itself is not locked.
  const std::lock_guard<std::mutex> lock(*entry.mutex);
  if (entry.result) {
    calculated = false;
    return entry.result;
  }
  auto result = std::make_shared<CTile>(evaluator->compare(x, *entry.threshold));
  // Stored only after compare succeeds, so a failure lets the next caller retry.
  entry.result = result;
  calculated = true;
  return result;
}

void DTreeCache::clearResults()
{
  for (auto& [code, entry] : entries)
    entry.result.reset();
}

std::streamoff DTreeCache::save(std::ostream& stream) const
{
  const std::streampos start = stream.tellp();
  // One checked form over the whole cache (plain inside the form of a model that holds it).
  CheckedForm::write(stream, [&](std::ostream& out) {
    // Results are not written, only codes and thresholds.
    BinIoUtils::writeSizeT(out, entries.size());
    for (const auto& [code, entry] : entries) {
      BinIoUtils::writeString(out, code);
      entry.threshold->save(out);
    }
  });
  return stream.tellp() - start;
}

std::streamoff DTreeCache::load(std::istream& stream)
{
  const std::streampos start = stream.tellg();
  // Reading into a local keeps the present entries if the stream fails.
  DTreeCache loaded(*he, evaluator);
  CheckedForm::read(stream, "DTreeCache", [&](std::istream& in) {
    const std::size_t n = BinIoUtils::readSizeTChecked(in, MAX_NUM_ENTRIES);
    for (std::size_t i = 0; i < n; ++i) {
      const std::string code = BinIoUtils::readString(in, MAX_CODE_LENGTH);
      loaded.addEntry(code, DTreeNode::loadTile(*he, in));
    }
  });
  entries = std::move(loaded.entries);
  return stream.tellg() - start;
}

void DTreeCache::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  out << "DTreeCache. " << title << " " << entries.size() << " entries";
}

} // namespace orvane
