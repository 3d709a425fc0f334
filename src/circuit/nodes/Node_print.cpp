/*
 * Writes a node as text: a gate-list entry, a debug line built on that entry, and a profiling CSV
 * row. writeGateListString puts the gate name and id before whatever the virtual
 * printGateListParameters adds, so a node class can extend the entry by overriding that method.
 * The CSV header and row are built separately and must keep the same nine columns in the same
 * order.
 */
#include "circuit/nodes/Node.h"

#include <stdexcept>
#include <string>

namespace orvane::circuit {

namespace {

// Returns a profiling time in microseconds since the run started, "0" when not set.
std::string nodeCsvTime(int64_t t)
{
  // With startTime 5000000, a t of 7500000 gives 2500. Without the zero check an unset time would
  // come out as a negative offset.
  return t == 0 ? std::string("0") : std::to_string((t - Node::Timestamps::startTime) / 1000);
}

} // namespace

void Node::printGateListParameters(std::ostream& out) const
{
  for (uint64_t inputId : inputIds)
    out << ' ' << std::to_string(inputId);
}

void Node::writeGateListString(std::ostream& out) const
{
  // An ADD node with id 7 and inputs 3 and 5 gives "ADD (7) 3 5".
  out << getGateListName() << " (" << std::to_string(id) << ")";
  printGateListParameters(out);
}

void Node::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  if (!title.empty())
    out << title << '\t';
  writeGateListString(out);
  if (verbosity <= VERBOSITY_REGULAR) {
    out << std::endl;
    return;
  }
  out << ' ';
  const std::pair<const char*, int64_t> times[] = {{"ripened", timestamps.ripened},
                                                   {"startedExecuting", timestamps.startedExecuting},
                                                   {"finishedFetchingPhase", timestamps.finishedFetchingPhase},
                                                   {"finishedExecuting", timestamps.finishedExecuting},
                                                   {"retired", timestamps.retired}};
  // Times under 1000, unset zeros included, are left out, as the division would show them as 0.
  // Unlike in the CSV row, startTime is not subtracted.
  for (const auto& [name, value] : times)
    if (value >= 1000)
      out << name << ":" << std::to_string(value / 1000) << ' ';
}

std::string Node::getProfilingCsvHeader()
{
  return "Node id,Gate Name,Ripened,Started Executing,Finished Fetching Phase,Finished Executing,Retired,Executing "
         "Worker,(optional) Expected Execution Window";
}

std::string Node::getProfilingCsvData() const
{
  // The worker column needs the device, so a row can be built only once executingDevice is set.
  const Device& device = executingDevice.value();
  std::string deviceName;
  switch (device.first) {
  case DEVICE_CPU: deviceName = "CPU"; break;
  case DEVICE_GPU: deviceName = "GPU"; break;
  default: throw std::runtime_error("unknown device type");
  }
  std::string res = std::to_string(id);
  res += ',';
  res += getGateListName();
  for (int64_t t : {timestamps.ripened, timestamps.startedExecuting, timestamps.finishedFetchingPhase,
                    timestamps.finishedExecuting, timestamps.retired}) {
    res += ',';
    res += nodeCsvTime(t);
  }
  res += ',';
  res += deviceName;
  res += std::to_string(device.second);
  res += ',';
  // A negative start gives a lone "-"; a window from 4 to 9 gives "4-9".
  if (expectedExecutionWindow.first < 0) {
    res += '-';
  } else {
    res += std::to_string(expectedExecutionWindow.first);
    res += '-';
    res += std::to_string(expectedExecutionWindow.second);
  }
  return res;
}

} // namespace orvane::circuit
