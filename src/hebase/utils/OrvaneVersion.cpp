/*
 * Converts a version between four numbers, a packed 32-bit value and dotted text, and orders
 * versions. All comparisons go through one key, so they agree with each other and with the order
 * of the packed values.
 */
#include "hebase/utils/OrvaneVersion.h"

#include <tuple>

namespace orvane {

namespace {
auto key(const OrvaneVersion& v) { return std::make_tuple(v.major, v.minor, v.patch, v.build); }
} // namespace

// Only the low 8 bits of each number are kept: 256 becomes 0.
OrvaneVersion::OrvaneVersion(int major, int minor, int patch, int build)
    : major(static_cast<uint8_t>(major)), minor(static_cast<uint8_t>(minor)), patch(static_cast<uint8_t>(patch)),
      build(static_cast<uint8_t>(build))
{}

OrvaneVersion::OrvaneVersion(uint32_t packed)
    : major(static_cast<uint8_t>(packed >> 24)), minor(static_cast<uint8_t>((packed >> 16) & 0xFF)),
      patch(static_cast<uint8_t>((packed >> 8) & 0xFF)), build(static_cast<uint8_t>(packed & 0xFF))
{}

uint32_t OrvaneVersion::getPacked() const
{
  return (uint32_t(major) << 24) | (uint32_t(minor) << 16) | (uint32_t(patch) << 8) | uint32_t(build);
}

std::string OrvaneVersion::getVersionStr() const
{
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch) + "." +
         std::to_string(build);
}

void OrvaneVersion::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  out << "orvane " << getVersionStr();
}

bool OrvaneVersion::operator==(const OrvaneVersion& other) const { return key(*this) == key(other); }
bool OrvaneVersion::operator<(const OrvaneVersion& other) const { return key(*this) < key(other); }
bool OrvaneVersion::operator<=(const OrvaneVersion& other) const { return key(*this) <= key(other); }
bool OrvaneVersion::operator>(const OrvaneVersion& other) const { return key(*this) > key(other); }
bool OrvaneVersion::operator>=(const OrvaneVersion& other) const { return key(*this) >= key(other); }

} // namespace orvane
