/*
 * Runs the forward and inverse NTT in place on one block of n_ words, using the tables of prime i,
 * so a whole polynomial takes one call per prime.
 */
#include "ckks/LevelData.h"

#include "ckks/Ntt.h"

namespace orvane::ckks {

void LevelData::forwardNtt(std::uint64_t* block, std::size_t i) const noexcept
{
  nttNegacyclicHarvey(std::span<std::uint64_t>(block, n_), ntt_[i]);
}

void LevelData::forwardNttLazy(std::uint64_t* block, std::size_t i) const noexcept
{
  nttNegacyclicHarveyLazy(std::span<std::uint64_t>(block, n_), ntt_[i]);
}

void LevelData::inverseNtt(std::uint64_t* block, std::size_t i) const noexcept
{
  inverseNttNegacyclicHarvey(std::span<std::uint64_t>(block, n_), ntt_[i]);
}

} // namespace orvane::ckks
