#pragma once

#include <string>

namespace orvane {
class HeContext;
} // namespace orvane

namespace orvane::circuit {

class EraInfo;

/// SchedulerHints lets code that is being recorded mark blocks of independent work and eras in
/// the recorded circuit, for schedulers to use later. On a context that does not record, every
/// hint does nothing.
class SchedulerHints
{
public:
  /// The block of work whose numbered groups hold independent tiles (an activation).
  static const std::string EMBARRASSINGLY_PARALLEL;

  /// On a recording context, opens the group blockName (numbered: blockName, " #" and a
  /// process-wide counter, when numbered is true).
  /// @throws the circuit's error for a group that is already open.
  static void startBlock(const HeContext& he, const std::string& blockName, bool numbered);
  /// On a recording context, closes the open group blockName or a numbered one of it.
  /// @throws the circuit's error when none is open.
  static void endBlock(const HeContext& he, const std::string& blockName);
  /// Returns true when groupName begins with blockName.
  static bool isBlock(const std::string& groupName, const std::string& blockName);
  /// On a recording context, appends a copy of the era to the recorded circuit's eras.
  static void startEra(const HeContext& he, const EraInfo& era);
};

} // namespace orvane::circuit
