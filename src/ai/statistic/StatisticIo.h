#pragma once

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace orvane {

/// StatisticIo holds the binary helpers that the saved bodies of the statistics share: the
/// string lists of column names and the check for a truncated stream.
class StatisticIo
{
public:
  /// The most names a saved list holds, and the most entries of any saved count.
  static constexpr int64_t MAX_NAMES = 100000;
  /// The longest saved name, in characters.
  static constexpr int64_t MAX_NAME_LENGTH = 1024;

  /// Writes a 32-bit count, then the names.
  static void writeNames(std::ostream& out, const std::vector<std::string>& names);
  /// Reads a list written by writeNames.
  /// @throws std::runtime_error for more than MAX_NAMES names, a name longer than
  ///         MAX_NAME_LENGTH, or a truncated stream.
  static std::vector<std::string> readNames(std::istream& in);
  /// Refuses a stream whose last read ran past the end of its data.
  /// @throws std::runtime_error "<who>: truncated input".
  static void checkStream(const std::istream& in, const std::string& who);
};

} // namespace orvane
