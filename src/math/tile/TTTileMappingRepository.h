#pragma once

#include "hebase/utils/Printable.h"
#include "math/tile/TTTileMapping.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace orvane {

/// TTTileMappingRepository is the one process-wide cache of slot tables: one TTTileMapping per
/// distinct shape, keyed by the shape's text at VERBOSITY_REGULAR, handed out by shared pointer
/// with a count of the tile tensors each mapping has served. Thread-safe; a mapping is built
/// under the lock, so concurrent first requests for one shape build it once.
class TTTileMappingRepository : public Printable
{
public:
  /// Returns the process-wide repository, built on first use.
  static TTTileMappingRepository& get();

  TTTileMappingRepository(const TTTileMappingRepository&) = delete;
  TTTileMappingRepository& operator=(const TTTileMappingRepository&) = delete;

  /// Returns the mapping of a complete shape, building and caching it on the first request;
  /// a later request raises the mapping's count by one.
  /// @throws assert_error "!shape.isIncomplete()" for an incomplete shape.
  std::shared_ptr<const TTTileMapping> getTileMapping(const TTShape& shape);

  /// Returns the sum of the counts of all cached mappings.
  int getNumTileTensors() const;

  /// Empties the cache; mappings still held by their users stay alive.
  void clear();

  /// Prints how many tensors the cache serves, how many unique shapes it holds and the memory
  /// the sharing saves; nothing at VERBOSITY_NONE.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

private:
  TTTileMappingRepository() = default;

  mutable std::mutex mutex;
  std::map<std::string, std::shared_ptr<TTTileMapping>> mappings;
};

} // namespace orvane
