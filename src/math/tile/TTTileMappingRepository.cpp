/*
 * Shares slot tables between tile tensors whose shapes print the same text. A request looks the
 * text up under the mutex and either builds the table or raises its count; the counting and
 * printing methods read the same map under that lock.
 */
#include "math/tile/TTTileMappingRepository.h"

#include "hebase/utils/MemoryUtils.h"

#include <cstdint>

namespace orvane {

TTTileMappingRepository& TTTileMappingRepository::get()
{
  static TTTileMappingRepository repository;
  return repository;
}

std::shared_ptr<const TTTileMapping> TTTileMappingRepository::getTileMapping(const TTShape& shape)
{
  // The text is made before locking, since it depends on the caller's shape and not on the map.
  const std::string key = shape.toString(VERBOSITY_REGULAR);
  std::lock_guard<std::mutex> lock(mutex);
  auto found = mappings.find(key);
  if (found == mappings.end()) {
    // A new mapping starts with a count of 1, so the first request adds nothing. If the build
    // throws, no entry has been added yet.
    auto mapping = std::make_shared<TTTileMapping>(shape);
    mappings.emplace(key, mapping);
    return mapping;
  }
  ++found->second->numTileTensors;
  return found->second;
}

int TTTileMappingRepository::getNumTileTensors() const
{
  std::lock_guard<std::mutex> lock(mutex);
  int res = 0;
  for (const auto& [key, mapping] : mappings)
    res += mapping->numTileTensors;
  return res;
}

void TTTileMappingRepository::clear()
{
  std::lock_guard<std::mutex> lock(mutex);
  mappings.clear();
}

void TTTileMappingRepository::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  if (!title.empty())
    out << title << " ";
  int tensors = 0;
  int64_t unique = 0;
  int64_t total = 0;
  std::size_t numShapes = 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    numShapes = mappings.size();
    for (const auto& [key, mapping] : mappings) {
      tensors += mapping->numTileTensors;
      unique += mapping->getMemoryUsage();
      // The total is what separate tables would cost: one table of 1 MiB serving 4 tensors gives
      // unique 1 MiB and total 4 MiB, a reduction of 75. The sums are taken in this inner scope so
      // that the lock is released before the output is written.
      total += mapping->numTileTensors * mapping->getMemoryUsage();
    }
  }
  out << "Serving a total of " << tensors << " tensors." << std::endl;
  out << numShapes << " unique shapes." << std::endl;
  out << MemoryUtils::formatMebibytes(unique) << " used instead of " << MemoryUtils::formatMebibytes(total) << " ( "
      << 100 - static_cast<double>(unique) * 100 / static_cast<double>(total) << " reduction)." << std::endl;
}

} // namespace orvane
