#include "circuit/schedule/SchedulerHints.h"

#include "circuit/graph/EraInfo.h"
#include "circuit/recording/CircuitContext.h"

#include <memory>

namespace orvane::circuit {

const std::string SchedulerHints::EMBARRASSINGLY_PARALLEL = "embarrassingly parallel";

namespace {

// Returns the circuit that he records, or null for a context that does not record.
Circuit* hintsRecordedCircuit(const HeContext& he)
{
  const auto* recording = dynamic_cast<const CircuitContext*>(&he);
  if (recording == nullptr)
    return nullptr;
  // Recording goes through a const context (as every backend object holds it); the circuit
  // guards its groups and eras itself.
  return &const_cast<CircuitContext*>(recording)->getCircuit();
}

} // namespace

void SchedulerHints::startBlock(const HeContext& he, const std::string& blockName, bool numbered)
{
  if (Circuit* circuit = hintsRecordedCircuit(he))
    circuit->startGroup(blockName, numbered);
}

void SchedulerHints::endBlock(const HeContext& he, const std::string& blockName)
{
  if (Circuit* circuit = hintsRecordedCircuit(he))
    circuit->endGroup(blockName);
}

bool SchedulerHints::isBlock(const std::string& groupName, const std::string& blockName)
{
  return groupName.size() >= blockName.size() && groupName.compare(0, blockName.size(), blockName) == 0;
}

void SchedulerHints::startEra(const HeContext& he, const EraInfo& era)
{
  if (Circuit* circuit = hintsRecordedCircuit(he))
    circuit->appendEra(std::make_shared<EraInfo>(era));
}

} // namespace orvane::circuit
