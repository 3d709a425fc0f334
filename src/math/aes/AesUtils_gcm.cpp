// The GF(2^128) arithmetic of GCM on 16-byte blocks in the GCM bit order (bit 0 is the most
// significant bit of byte 0), and the table of powers of the hash subkey.
#include "math/aes/AesUtils.h"

#include "ckks/SecureWipe.h"

#include <span>
#include <stdexcept>

namespace orvane {

namespace {

// The 8 bytes of block from offset on, read big-endian.
uint64_t gcmLoadWord(const std::vector<uint8_t>& block, std::size_t offset)
{
  uint64_t w = 0;
  for (std::size_t j = 0; j < 8; ++j)
    w = (w << 8) | block[offset + j];
  return w;
}

// Writes w big-endian into the 8 bytes of block from offset on.
void gcmStoreWord(std::vector<uint8_t>& block, std::size_t offset, uint64_t w)
{
  for (std::size_t j = 8; j-- > 0; w >>= 8)
    block[offset + j] = static_cast<uint8_t>(w & 0xff);
}

} // namespace

std::vector<std::vector<uint8_t>> AesUtils::generateHTable(const std::vector<uint8_t>& h, unsigned n)
{
  if (n == 0)
    throw std::out_of_range("The table must hold at least one power");
  if (h.size() < numBytesInAesBlock)
    throw std::out_of_range("The hash subkey has fewer than 16 bytes");
  std::vector<std::vector<uint8_t>> table;
  table.reserve(n);
  table.push_back(h);
  for (unsigned k = 1; k < n; ++k)
    table.push_back(gfMult(h, table.back()));
  return table;
}

std::vector<uint8_t> AesUtils::gfMult(const std::vector<uint8_t>& x, const std::vector<uint8_t>& y)
{
  if (x.size() < numBytesInAesBlock || y.size() < numBytesInAesBlock)
    throw std::out_of_range("An operand has fewer than 16 bytes");
  // Algorithm 1 of GCM on two 64-bit halves per block (hi holds bytes 0-7, big-endian), with no
  // branch on the operands' bits. R = 11100001 || 0^120 reduces by x^128 + x^7 + x^2 + x + 1.
  constexpr uint64_t R_HI = 0xe1ULL << 56;
  uint64_t words[6] = {gcmLoadWord(x, 0), gcmLoadWord(x, 8), 0, 0, gcmLoadWord(y, 0), gcmLoadWord(y, 8)};
  uint64_t& xHi = words[0];
  uint64_t& xLo = words[1];
  uint64_t& zHi = words[2];
  uint64_t& zLo = words[3];
  uint64_t& vHi = words[4];
  uint64_t& vLo = words[5];
  for (std::size_t i = 0; i < numBitsInAesBlock; ++i) {
    const uint64_t xBit = i < 64 ? (xHi >> (63 - i)) & 1 : (xLo >> (127 - i)) & 1;
    const uint64_t take = 0 - xBit; // all ones when the bit is set
    zHi ^= vHi & take;
    zLo ^= vLo & take;
    const uint64_t reduce = 0 - (vLo & 1);
    vLo = (vLo >> 1) | (vHi << 63);
    vHi = (vHi >> 1) ^ (R_HI & reduce);
  }
  std::vector<uint8_t> z(numBytesInAesBlock);
  gcmStoreWord(z, 0, zHi);
  gcmStoreWord(z, 8, zLo);
  ckks::secureWipe(std::span<uint64_t>(words));
  return z;
}

void AesUtils::xorInplace(std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
  if (a.size() < numBytesInAesBlock || b.size() < numBytesInAesBlock)
    throw std::out_of_range("An operand has fewer than 16 bytes");
  for (std::size_t j = 0; j < numBytesInAesBlock; ++j)
    a[j] ^= b[j];
}

void AesUtils::shiftInplace(std::vector<uint8_t>& v)
{
  uint8_t carry = 0;
  for (uint8_t& byte : v) {
    const uint8_t next = byte & 1;
    byte = static_cast<uint8_t>((byte >> 1) | (carry << 7));
    carry = next;
  }
}

} // namespace orvane
