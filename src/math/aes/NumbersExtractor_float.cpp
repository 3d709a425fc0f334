// IEEE binary16 and binary32 numbers from their bits: sign, significand and the power of two
// of the exponent.
#include "math/aes/NumbersExtractor.h"

#include "hebase/CTile.h"
#include "hebase/utils/AssertError.h"
#include "math/functions/LeveledCTileReducer.h"

#include <cmath>

namespace orvane {

std::shared_ptr<CTile> NumbersExtractor::extractFloat(const Bits& bits)
{
  const std::size_t numBits = bits.size();
  always_assert(numBits == 16 || numBits == 32);
  const auto fracBits = static_cast<std::ptrdiff_t>(numBits == 16 ? 10 : 23);

  std::shared_ptr<CTile> result = bitPower(-1, *bits.back());
  bootstrap(*result, 2);

  const Bits frac(bits.begin(), bits.begin() + fracBits);
  bootstrap(frac, 3);
  const std::shared_ptr<CTile> significand = extractFloatFrac(frac);

  const Bits exp(bits.begin() + fracBits, bits.end() - 1);
  bootstrap(exp, 5);
  const CTile power = numBits == 32 ? extractFloat32Exp(exp) : extractFloat16Exp(exp);

  result->multiply(*significand);
  result->multiply(power);
  return result;
}

std::shared_ptr<CTile> NumbersExtractor::extractFloatFrac(const Bits& bits)
{
  const std::size_t numBits = bits.size();
  always_assert(numBits == 10 || numBits == 23);
  std::shared_ptr<CTile> res = extractWeightedBits(bits, false, numBits, false);
  res->addScalar(1);
  return res;
}

CTile NumbersExtractor::extractFloat16Exp(const Bits& bits)
{
  always_assert(bits.size() == 5);
  // 2^(e - 15) = P0 P1 P2 P3 P4 2^-15, as a tree of depth 3.
  Bits p = getPoweredBits(bits);
  p[0]->multiply(*p[1]);
  p[2]->multiply(*p[3]);
  p[4]->multiplyScalar(std::ldexp(1.0, -15));
  p[0]->multiply(*p[2]);
  p[0]->multiply(*p[4]);

  // Z = prod (1 - e_i) is 1 exactly for the exponent field 0, which yields 0.
  CTile z(bits[0]->getHeContext());
  {
    LeveledCTileReducer reducer(z, &CTile::multiply);
    for (const auto& bit : bits)
      reducer.push(*oneMinus(*bit));
    reducer.flush();
  }
  p[0]->multiply(*oneMinus(z));
  return std::move(*p[0]);
}

CTile NumbersExtractor::extractFloat32Exp(const Bits& bits)
{
  always_assert(bits.size() == 8);
  const Bits p = getPoweredBits(Bits(bits.begin(), bits.begin() + 5));
  const CTile& e5 = *bits[5];
  const CTile& e6 = *bits[6];
  const CTile& e7 = *bits[7];
  const std::shared_ptr<CTile> a5 = oneMinus(e5);
  const std::shared_ptr<CTile> a6 = oneMinus(e6);
  const std::shared_ptr<CTile> a7 = oneMinus(e7);

  // D = 2^(value of bits 0-3); D P4 = 2^v, v the value of bits 0-4.
  CTile d = *p[0];
  d.multiply(*p[1]);
  CTile p23 = *p[2];
  p23.multiply(*p[3]);
  d.multiply(p23);

  // R = 2^(e - 127) = 2^(v + 1) for e = 128 + v (bit 7 set, bits 6 and 5 clear).
  CTile r = *p[4];
  r.multiply(*a5);
  CTile a6e7 = *a6;
  a6e7.multiply(e7);
  r.multiply(a6e7);
  CTile twoD = d;
  twoD.multiplyScalar(2);
  r.multiply(twoD);

  // T = 2^(e - 127) = 2^(v - 31) for e = 96 + v (bits 6 and 5 set, bit 7 clear).
  CTile t = *p[4];
  t.multiply(e5);
  CTile e6a7 = e6;
  e6a7.multiply(*a7);
  t.multiply(e6a7);
  CTile scaledD = d;
  scaledD.multiplyScalar(std::ldexp(1.0, -15));
  t.multiply(scaledD);
  t.multiplyScalar(std::ldexp(1.0, -16));

  r.add(t);
  return r;
}

NumbersExtractor::Bits NumbersExtractor::getPoweredBits(const Bits& bits)
{
  always_assert(bits.size() <= 5);
  Bits res;
  res.reserve(bits.size());
  for (std::size_t i = 0; i < bits.size(); ++i)
    res.push_back(bitPower(1 << (1 << i), *bits[i]));
  return res;
}

} // namespace orvane
