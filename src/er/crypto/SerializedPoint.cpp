/*
 * Moves the 130 characters of a point between text, memory and streams. The constructor and load
 * check the length and nothing else, so 130 arbitrary characters pass.
 */
#include "er/crypto/SerializedPoint.h"

#include <algorithm>
#include <istream>
#include <ostream>
#include <stdexcept>

namespace orvane::er {

SerializedPoint::SerializedPoint(std::string_view text)
{
  if (text.size() != SIZE)
    throw std::invalid_argument("SerializedPoint: expected " + std::to_string(SIZE) + " characters, got " +
                                std::to_string(text.size()));
  std::copy(text.begin(), text.end(), chars.begin());
}

void SerializedPoint::save(std::ostream& out) const { out.write(chars.data(), std::streamsize(chars.size())); }

void SerializedPoint::load(std::istream& in)
{
  // The characters go into a local array first: a stream that ends after 100 of them throws while
  // chars still holds its old value.
  std::array<char, SIZE> read{};
  in.read(read.data(), std::streamsize(read.size()));
  if (!in || in.gcount() != std::streamsize(read.size()))
    throw std::runtime_error("Truncated input");
  chars = read;
}

void SerializedPoint::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  if (!title.empty())
    out << title << ": ";
  static constexpr char digits[] = "0123456789abcdef";
  for (const char c : chars) {
    // Without the unsigned cast, a negative char would give a negative digit index. The character
    // '0' (code 0x30) prints as 30.
    const auto code = static_cast<unsigned char>(c);
    out << digits[code >> 4] << digits[code & 0xF];
  }
  out << std::endl;
}

} // namespace orvane::er
