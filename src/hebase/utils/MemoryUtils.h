#pragma once

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>

namespace orvane {

/// MemoryUtils reads the process's memory figures from the operating system's
/// process files. Figures are in mebibytes, -1 when unavailable.
class MemoryUtils
{
public:
  /// Returns the number of kibibytes after the line whose first word is field, divided by 1024.
  /// @param in    Text in the form of /proc/meminfo or /proc/self/status.
  /// @param field Field name including its colon, e.g. "VmRSS:".
  /// @return The figure in mebibytes; -1 when the field is missing or its number cannot be read.
  static int64_t extractMemInfoField(std::istream& in, const std::string& field);

  /// Returns the field "MemAvailable:" of "/proc/meminfo"; -1 when unavailable.
  static int64_t getAvailableMemory();

  /// Returns the resident set size, field "VmRSS:" of "/proc/self/status"; -1 when unavailable.
  static int64_t getUsedRam();

  /// Prints "MEMORY <title>: Used (RSS)=.. MB, Free=.. MB, Total used (virtual)=.. MB." and a newline.
  /// @param title Title; omitted (with its blank) when empty.
  /// @throws std::invalid_argument "can't open /proc/self/status" when the virtual size cannot be read;
  ///         the first part of the line has been written by then.
  static void printMemoryStatus(const std::string& title, std::ostream& out);
};

} // namespace orvane
