#pragma once

#include "ckks/Modulus.h"
#include "ckks/NttTables.h"
#include "ckks/RnsBase.h"

#include <cstddef>
#include <span>
#include <stdexcept>

namespace orvane::ckks {

// RingView is the ring Z_Q[X]/(X^N + 1) at one level: the NTT tables of the
// level's primes (in the order of the polynomial's blocks), N, and optionally
// the level's RNS base. It refers to tables owned elsewhere.
class RingView
{
public:
  /// Builds a view of k = ntt.size() primes.
  /// @param rns the RNS base of the same primes, or null when not needed
  /// @throws std::invalid_argument if the tables or the base disagree in degree or primes
  RingView(std::size_t n, std::span<const NttTables> ntt, const RnsBase* rns = nullptr) : n_(n), ntt_(ntt), rns_(rns)
  {
    for (const NttTables& tables : ntt) {
      if (tables.n() != n) {
        throw std::invalid_argument("NTT tables of another degree");
      }
    }
    if (rns != nullptr) {
      if (rns->size() != ntt.size()) {
        throw std::invalid_argument("RNS base size mismatch");
      }
      for (std::size_t i = 0; i < ntt.size(); ++i) {
        if (!(rns->modulus(i) == ntt[i].modulus())) {
          throw std::invalid_argument("RNS base primes mismatch");
        }
      }
    }
  }

  /// Returns the polynomial degree N.
  std::size_t n() const noexcept { return n_; }

  /// Returns the number of primes k.
  std::size_t size() const noexcept { return ntt_.size(); }

  /// Returns the number of words of one polynomial, k * N.
  std::size_t wordCount() const noexcept { return n_ * ntt_.size(); }

  /// Returns prime i.
  const Modulus& modulus(std::size_t i) const noexcept { return ntt_[i].modulus(); }

  /// Returns the NTT tables of prime i.
  const NttTables& ntt(std::size_t i) const noexcept { return ntt_[i]; }

  /// Returns all NTT tables.
  std::span<const NttTables> nttTables() const noexcept { return ntt_; }

  /// Returns the RNS base, or null.
  const RnsBase* rns() const noexcept { return rns_; }

private:
  std::size_t n_;
  std::span<const NttTables> ntt_;
  const RnsBase* rns_;
};

} // namespace orvane::ckks
