#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace orvane::ckks {

/// LevelId names one level of a context's modulus chain: a 256-bit hash of the degree and
/// the primes of that level. The all-zero id names no level.
using LevelId = std::array<std::uint64_t, 4>;

/// The id that names no level (empty objects carry it).
inline constexpr LevelId LEVEL_ID_ZERO{};

/// Returns the id of the level made of polynomial degree `polyModulusDegree` and `primes`.
LevelId computeLevelId(std::size_t polyModulusDegree, std::span<const std::uint64_t> primes);

/// LevelIdHash lets level ids key unordered containers.
struct LevelIdHash
{
  std::size_t operator()(const LevelId& id) const noexcept { return static_cast<std::size_t>(id[0] ^ id[2]); }
};

} // namespace orvane::ckks
