/*
 * Keeps a process-wide table from header code to maker function, with a mutex held around each
 * access.
 */
#include "hebase/MultiPartyUtilsHook.h"

#include <map>
#include <mutex>

namespace orvane {

namespace {

struct MultiPartyMakerTable
{
  std::mutex mutex;
  std::map<std::string, MultiPartyUtilsMaker> makers;
};

MultiPartyMakerTable& multiPartyMakerTable()
{
  // Built on first use, so a static registrar in another source file can install a maker whatever
  // the initialisation order.
  static MultiPartyMakerTable table;
  return table;
}

} // namespace

bool installMultiPartyUtilsMaker(const std::string& headerCode, MultiPartyUtilsMaker maker)
{
  MultiPartyMakerTable& table = multiPartyMakerTable();
  const std::lock_guard<std::mutex> lock(table.mutex);
  table.makers[headerCode] = maker;
  return true;
}

MultiPartyUtilsMaker findMultiPartyUtilsMaker(const std::string& headerCode)
{
  MultiPartyMakerTable& table = multiPartyMakerTable();
  const std::lock_guard<std::mutex> lock(table.mutex);
  const auto it = table.makers.find(headerCode);
  // The function pointer is copied out, so the caller uses it after the lock is released.
  return it == table.makers.end() ? nullptr : it->second;
}

} // namespace orvane
