#pragma once

#include "ckks/LevelId.h"
#include "ckks/ModArith.h"
#include "ckks/Modulus.h"
#include "ckks/NttTables.h"
#include "ckks/RingView.h"
#include "ckks/RnsBase.h"
#include "ckks/RnsKernels.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace orvane::ckks {

/// LevelData is the record of one level of a context's modulus chain: its id, primes, NTT
/// tables, navigation to the neighbouring levels and every constant the evaluator needs there,
/// computed once when the context is built.
class LevelData
{
public:
  LevelData() = default;
  LevelData(const LevelData&) = delete;
  LevelData& operator=(const LevelData&) = delete;

  const LevelId& id() const noexcept { return id_; }
  /// Chain index: 0 for the last level, L for the first data level, L + 1 for the key level.
  std::size_t chainIndex() const noexcept { return chainIndex_; }
  bool isKeyLevel() const noexcept { return isKeyLevel_; }
  std::size_t polyModulusDegree() const noexcept { return n_; }
  std::size_t primeCount() const noexcept { return primes_.size(); }
  /// The primes of this level, with their reduction constants.
  std::span<const Modulus> primes() const noexcept { return primes_; }
  /// Product reducers of the primes of this level.
  std::span<const ProductReducer> reducers() const noexcept { return reducers_; }
  /// The prime values of this level.
  std::span<const std::uint64_t> primeValues() const noexcept { return primeValues_; }
  /// Sum of the bit counts of the primes.
  int totalBitCount() const noexcept { return totalBitCount_; }
  /// NTT tables of prime i.
  const NttTables& ntt(std::size_t i) const noexcept { return ntt_[i]; }
  /// The ring of this level: degree, NTT tables and RNS base of its primes (what the encoder takes).
  RingView ring() const { return RingView(n_, ntt_, rns_.get()); }
  /// The RNS base of the primes of this level.
  const RnsBase& rnsBase() const noexcept { return *rns_; }
  /// Forward negacyclic NTT of one block of N words modulo prime i, in place (output reduced).
  void forwardNtt(std::uint64_t* block, std::size_t i) const noexcept;
  /// Forward NTT taking and leaving values in [0, 4 q_i).
  void forwardNttLazy(std::uint64_t* block, std::size_t i) const noexcept;
  /// Inverse negacyclic NTT of one block of N words modulo prime i, in place (output reduced).
  void inverseNtt(std::uint64_t* block, std::size_t i) const noexcept;

  /// The next (lower) level, or nullptr at chain index 0.
  const LevelData* next() const noexcept { return next_; }
  /// The previous (higher) level, or nullptr at the key level.
  const LevelData* previous() const noexcept { return previous_; }

  /// Constants for dividing by the last prime of this level with rounding (rescale, and the
  /// key-switching mod-down at the key level): for each other prime i, the last prime's inverse
  /// mod q_i with its Shoup quotient, and half the last prime mod q_i.
  std::span<const ShoupOperand> invLastMod() const noexcept { return invLastMod_; }
  std::span<const std::uint64_t> halfLastMod() const noexcept { return halfLastMod_; }

  /// For each prime i below the last: the last prime mod q_i (key-switching key generation).
  std::span<const ShoupOperand> lastMod() const noexcept { return lastMod_; }

private:
  friend class Context;

  LevelId id_ = LEVEL_ID_ZERO;
  std::size_t chainIndex_ = 0;
  bool isKeyLevel_ = false;
  std::size_t n_ = 0;
  std::vector<Modulus> primes_;
  std::vector<std::uint64_t> primeValues_;
  std::vector<ProductReducer> reducers_;
  int totalBitCount_ = 0;
  std::span<const NttTables> ntt_; // a prefix of the context's tables
  std::unique_ptr<RnsBase> rns_;
  const LevelData* next_ = nullptr;
  const LevelData* previous_ = nullptr;
  std::vector<ShoupOperand> invLastMod_;
  std::vector<std::uint64_t> halfLastMod_;
  std::vector<ShoupOperand> lastMod_;
};

} // namespace orvane::ckks
