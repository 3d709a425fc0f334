/*
 * Measures, writes and reads the digit ciphertexts of one switching key. write emits the digit
 * count and then the bodies, and read accepts only the count and shape that the context's key
 * level calls for.
 */
#include "ckks/KeySwitchKey.h"

#include "ckks/Context.h"

#include <stdexcept>

namespace orvane::ckks {

std::size_t KeySwitchKey::byteSize() const noexcept
{
  std::size_t bytes = 0;
  for (const Ciphertext& digit : digits_) {
    bytes += digit.wordCount() * sizeof(std::uint64_t);
  }
  return bytes;
}

void KeySwitchKey::write(ByteWriter& out) const
{
  out.writeU64(digits_.size());
  for (const Ciphertext& digit : digits_) {
    Ciphertext::writeBody(out, digit);
  }
}

void KeySwitchKey::read(ByteReader& in, const Context& context, const char* invalidText)
{
  const LevelData& keyLevel = context.keyLevel();
  const std::size_t digitCount = keyLevel.primeCount() - 1;
  // Checked before allocating, so the vector's size comes from the context and not from the input.
  if (in.readU64() != digitCount) {
    throw std::logic_error(invalidText);
  }
  std::vector<Ciphertext> digits(digitCount);
  for (Ciphertext& digit : digits) {
    Ciphertext::readBody(in, context, digit, true, invalidText);
    if (digit.levelId() != keyLevel.id() || digit.size() != 2) {
      throw std::logic_error(invalidText);
    }
  }
  // Assigned only after every digit has passed, so a throw above leaves the old digits in place.
  digits_ = std::move(digits);
}

std::uint64_t KeySwitchKey::maxBodyBytes(const Context& context)
{
  // Eight bytes for the digit count, plus the largest size-2 body for each data prime.
  return 8 + (context.keyLevel().primeCount() - 1) * Ciphertext::maxBodyBytes(context, 2);
}

} // namespace orvane::ckks
