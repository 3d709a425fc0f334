#pragma once

#include <array>
#include <compare>
#include <string>

namespace orvane::er {

/// Hash256 is a SHA-256 digest, its 32 bytes in their natural order. Digests compare byte by byte
/// as unsigned bytes, the first byte most significant.
struct Hash256
{
  std::array<unsigned char, 32> bytes{};

  /// Returns the 64 lower-case hexadecimal digits of the bytes.
  std::string toHex() const;
  /// Writes the title, ": ", the 64 lower-case hexadecimal digits and a line end to standard output.
  void print(const std::string& title) const;

  auto operator<=>(const Hash256& other) const = default;
};

} // namespace orvane::er
