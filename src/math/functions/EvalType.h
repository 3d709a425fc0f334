#pragma once

namespace orvane {

/// EvalType names a strategy of polynomial evaluation on a ciphertext tile (the values are
/// also those exported to Python).
enum EvalType : unsigned int
{
  /// Baby steps and giant steps, split by recursive polynomial division.
  PATERSONSTOCKMAYER = 0,
  /// Each needed power computed once and reused: fewer multiplications than MIN_DEPTH, at
  /// most one chain index more.
  EFFICIENT_POWERS = 1,
  /// Each monomial built separately with minimal depth.
  MIN_DEPTH = 2,
  /// Each monomial as (s x)^k with s the k-th root of the coefficient's magnitude: for high
  /// degrees and very small or large coefficients.
  NUMERICAL_STABILITY = 3,
};

} // namespace orvane
