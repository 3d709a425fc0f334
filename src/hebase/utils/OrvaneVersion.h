#pragma once

#include "hebase/utils/Printable.h"

#include <cstdint>
#include <string>

// glibc's <sys/sysmacros.h> defines major() and minor() as macros.
#ifdef major
#undef major
#endif
#ifdef minor
#undef minor
#endif

namespace orvane {

/// OrvaneVersion is a library version: major, minor, patch and build, 8 bits each.
class OrvaneVersion : public Printable
{
public:
  uint8_t major = 0;
  uint8_t minor = 0;
  uint8_t patch = 0;
  uint8_t build = 0;

  /// Constructs from the four numbers, each kept in 8 bits.
  OrvaneVersion(int major, int minor, int patch, int build);

  /// Constructs from the packed form major<<24 | minor<<16 | patch<<8 | build.
  explicit OrvaneVersion(uint32_t packed);

  /// Returns the packed form major<<24 | minor<<16 | patch<<8 | build.
  uint32_t getPacked() const;

  /// Returns the four numbers in decimal joined by "." (e.g. "1.5.4.0").
  std::string getVersionStr() const;

  /// Prints "orvane " and the version string; title and verbosity are ignored.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  bool operator==(const OrvaneVersion& other) const;
  bool operator<(const OrvaneVersion& other) const;
  bool operator<=(const OrvaneVersion& other) const;
  bool operator>(const OrvaneVersion& other) const;
  bool operator>=(const OrvaneVersion& other) const;
};

/// The running library version, 1.5.4.0.
inline const OrvaneVersion ORVANE_CURRENT_VERSION(1, 5, 4, 0);

} // namespace orvane
