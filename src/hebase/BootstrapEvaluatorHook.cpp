/*
 * Keeps a process-wide table from header codes to functions that make bootstrap evaluators,
 * guarded by one mutex for both installing and finding.
 */
#include "hebase/BootstrapEvaluatorHook.h"

#include <map>
#include <mutex>

namespace orvane {

namespace {

struct BootstrapMakerTable
{
  std::mutex mutex;
  std::map<std::string, BootstrapEvaluatorMaker> makers;
};

BootstrapMakerTable& bootstrapMakerTable()
{
  // Being local to the function, the table is built on first use, so static registrars in other
  // source files can install makers in whatever order they run.
  static BootstrapMakerTable table;
  return table;
}

} // namespace

bool installBootstrapEvaluatorMaker(const std::string& headerCode, BootstrapEvaluatorMaker maker)
{
  BootstrapMakerTable& table = bootstrapMakerTable();
  const std::lock_guard<std::mutex> lock(table.mutex);
  table.makers[headerCode] = maker;
  return true;
}

BootstrapEvaluatorMaker findBootstrapEvaluatorMaker(const std::string& headerCode)
{
  BootstrapMakerTable& table = bootstrapMakerTable();
  const std::lock_guard<std::mutex> lock(table.mutex);
  const auto it = table.makers.find(headerCode);
  return it == table.makers.end() ? nullptr : it->second;
}

} // namespace orvane
