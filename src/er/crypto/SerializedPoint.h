#pragma once

#include "hebase/utils/Printable.h"

#include <array>
#include <compare>
#include <iosfwd>
#include <iostream>
#include <string>
#include <string_view>

namespace orvane::er {

/// SerializedPoint is the fixed-width text form of a curve point that packages carry: the hybrid
/// octet form of SEC 1 (65 bytes: 06 when y is even, 07 when y is odd, then x and y big-endian)
/// as 130 upper-case hexadecimal digits, without terminator. Points compare character by
/// character. Only Encryptor::deserializePoint checks that the text is a point.
struct SerializedPoint
{
  /// Number of characters.
  static constexpr std::size_t SIZE = 130;

  std::array<char, SIZE> chars{};

  SerializedPoint() = default;
  /// Takes the characters of text.
  /// @throws std::invalid_argument when text does not hold exactly 130 characters.
  explicit SerializedPoint(std::string_view text);

  /// Returns the 130 characters.
  std::string toString() const { return std::string(chars.data(), chars.size()); }

  /// Writes the 130 characters, raw.
  void save(std::ostream& out) const;
  /// Reads 130 characters, raw.
  /// @throws std::runtime_error "Truncated input" when fewer arrive
  ///         (the point unchanged).
  void load(std::istream& in);

  /// Prints nothing at VERBOSITY_NONE; otherwise a non-empty title and ": ", then each character
  /// as the two lower-case hexadecimal digits of its code, and a line end.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const;

  auto operator<=>(const SerializedPoint& other) const = default;
};

} // namespace orvane::er
