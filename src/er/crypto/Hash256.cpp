/*
 * Renders digests as lower-case hex, for callers and for printing.
 */
#include "er/crypto/Hash256.h"

#include <iostream>

namespace orvane::er {

std::string Hash256::toHex() const
{
  static constexpr char digits[] = "0123456789abcdef";
  std::string res;
  res.reserve(2 * bytes.size());
  for (const unsigned char b : bytes) {
    // High nibble first: byte 0x0A gives "0a", keeping the leading zero.
    res.push_back(digits[b >> 4]);
    res.push_back(digits[b & 0xF]);
  }
  return res;
}

void Hash256::print(const std::string& title) const { std::cout << title << ": " << toHex() << std::endl; }

} // namespace orvane::er
