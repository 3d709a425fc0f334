#pragma once

#include "ckks/ModArith.h"
#include "ckks/NttTables.h"

#include <cstdint>

// Transforms fused with the element-wise steps around them: the division by a prime with
// rounding (rescaling, and the last step of key switching) and the basis extension of key
// switching. With AVX-512 each costs about one transform, its element-wise steps riding on the
// transform's first and last passes; the portable forms run the steps one after another. Both
// give identical results. Every buffer holds N words.

namespace orvane::ckks::kernels {

/// output = INTT(input) + addend mod q, reduced, for input words below 2q and addend below q.
/// Input and output may be the same.
void inverseNttAdd(const std::uint64_t* input, std::uint64_t* output, std::uint64_t addend,
                   const NttTables& tables) noexcept;

/// output = NTT(c) in [0, 4q), c being the centred lift to q of the input words, residues below
/// `from` (as liftCentred). Input and output may be the same.
void forwardNttLiftCentred(const std::uint64_t* input, std::uint64_t* output, std::uint64_t from,
                           const NttTables& tables) noexcept;

/// PrimeDivision describes one block of a division by a prime P with rounding, at the prime q of
/// the tables.
struct PrimeDivision
{
  const std::uint64_t* remainder = nullptr; ///< [c + P/2]_P in coefficient form, words below `bound`
  std::uint64_t bound = 0;
  std::uint64_t halfMod = 0;               ///< P/2 mod q
  ShoupOperand invP;                       ///< P^-1 mod q
  const std::uint64_t* dividend = nullptr; ///< c mod q in NTT form, below q
  const std::uint64_t* addend = nullptr;   ///< null, or words below q added to the quotient
  std::uint64_t* output = nullptr;         ///< may be dividend or addend
  std::uint64_t* work = nullptr;           ///< scratch, distinct from the others
};

/// output = (dividend - NTT(([remainder]_q - halfMod) mod q)) · P^-1 (+ addend) mod q, reduced:
/// at q, the quotient c / P rounded to nearest (the steps shiftedResidues, a lazy forward
/// transform and divideByPrime in one).
void divideByPrimeNtt(const PrimeDivision& division, const NttTables& tables) noexcept;

} // namespace orvane::ckks::kernels
