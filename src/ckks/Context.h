#pragma once

#include "ckks/EncryptionParameters.h"
#include "ckks/LevelData.h"
#include "ckks/LevelId.h"
#include "ckks/NttTables.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace orvane::ckks {

/// Context is the validated, immutable form of a parameter set: one LevelData record per level
/// of the modulus chain, reached by id, plus the tables shared by all levels. Every object of
/// the engine names its level by id; a context is read-only after creation and safe to share
/// between threads.
///
/// Levels, top to bottom: the key level (all primes, the special one included), the first data
/// level (chain index L = data primes - 1), then one prime fewer per level down to chain index 0.
class Context
{
public:
  /// Validates `parameters` and builds every level.
  /// @param parameters Degree and coefficient modulus (last prime special).
  /// @param level Security level the total modulus must respect (None: no check).
  /// @throws std::invalid_argument when the parameters break a rule (EncryptionParameters::validate)
  static std::shared_ptr<const Context> create(const EncryptionParameters& parameters,
                                               SecLevel level = SecLevel::TC128);

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  const EncryptionParameters& parameters() const noexcept { return parameters_; }
  SecLevel securityLevel() const noexcept { return securityLevel_; }
  std::size_t polyModulusDegree() const noexcept { return parameters_.polyModulusDegree(); }
  std::size_t slotCount() const noexcept { return parameters_.polyModulusDegree() / 2; }

  /// The level with id `id`, or nullptr when the context has no such level.
  const LevelData* getLevel(const LevelId& id) const noexcept;

  /// The level with id `id`.
  /// @throws std::invalid_argument "level id is not valid for this context" for an unknown id
  const LevelData& level(const LevelId& id) const;

  /// The key level (all primes).
  const LevelData& keyLevel() const noexcept { return *levels_.front(); }
  /// The first data level (chain index L).
  const LevelData& firstDataLevel() const noexcept { return *levels_[1]; }
  /// The last level (chain index 0).
  const LevelData& lastLevel() const noexcept { return *levels_.back(); }

  /// The data level with chain index `chainIndex` (0 … L); L + 1 gives the key level.
  /// @throws std::out_of_range for an index above L + 1
  const LevelData& levelAt(std::size_t chainIndex) const;

  /// Chain index of the first data level (number of data primes - 1).
  std::size_t topChainIndex() const noexcept { return levels_.size() - 2; }

  /// The NTT-domain permutation of Galois element `elt`, when precomputed (the power-of-two
  /// rotations and conjugation), else nullptr.
  const std::vector<std::uint32_t>* galoisPermutation(std::uint32_t elt) const noexcept;

private:
  Context(const EncryptionParameters& parameters, SecLevel level);

  EncryptionParameters parameters_;
  SecLevel securityLevel_;
  std::vector<NttTables> ntt_;                     // one per prime of the key level
  std::vector<std::unique_ptr<LevelData>> levels_; // key level first
  std::unordered_map<LevelId, const LevelData*, LevelIdHash> byId_;
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> galoisPermutations_;
};

} // namespace orvane::ckks
