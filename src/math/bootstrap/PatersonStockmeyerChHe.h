#pragma once

#include "hebase/CTile.h"
#include "hebase/PTile.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace orvane {

class HeContext;
class SealBootstrapUtils;

/// PatersonStockmeyerChHe evaluates p(x) = sum_i c_i T_i(x), a polynomial in the Chebyshev
/// basis, on a tile whose slots lie in [-1, 1], with about 2 sqrt(d) non-scalar products and
/// depth log2(d) + 1. The powers T_0..T_k (baby steps) and T_k, T_2k, ..., T_(2^m k) (giant
/// steps) are formed once per input and shared by every evaluation on it. Coefficient
/// arithmetic is in long double; constants come from the utilities' encode.
class PatersonStockmeyerChHe
{
public:
  /// The utilities must outlive the evaluator.
  PatersonStockmeyerChHe(const HeContext& he, const SealBootstrapUtils& utils);

  /// Forms the powers of x for numCoefs coefficients (degree numCoefs - 1).
  void precompute(int numCoefs, const CTile& x);
  /// Returns p(x) for the x given to precompute.
  /// @throws std::runtime_error "number of coefficients is different from the value declared in
  ///         precompute method." when coefs has another length.
  CTile eval(const std::vector<long double>& coefs) const;
  /// Forms the powers of x and returns p(x).
  CTile eval(const std::vector<long double>& coefs, const CTile& x);

  /// Chooses k and m for degree d and forms the powers of x; returns m.
  int sp0(int degree, const CTile& x);
  /// Returns p(x) for p of degree at most (2^level - 1) k.
  /// @throws std::runtime_error "unexpected call to sp1 with a constant polynomial. Need to call
  ///         sp1_deg0 instead in this case."; std::invalid_argument when a division meets a
  ///         divisor whose top coefficient is 0.
  CTile sp1(const std::vector<long double>& coefs, int level) const;
  /// Returns a plaintext of the single coefficient at the chain index and scale.
  /// @throws std::runtime_error "sp1_deg0 can only be called with a polynomial of degree 0, and
  ///         got degree = <d>".
  PTile sp1_deg0(const std::vector<long double>& coefs, int chainIndex, double scale) const;
  /// Combines the baby steps with coefs (fewer than k + 1) into out, or into the pending
  /// constant when only c_0 is significant (noConstant false).
  void sp1_eval(const std::vector<long double>& coefs, int level, CTile& out, PTile& constant, bool& noConstant) const;
  /// Returns coefs with value added at index (padded with zeros when beyond the end).
  static std::vector<long double> add_coef(const std::vector<long double>& coefs, int index, long double value);
  /// Divides a by b in the Chebyshev basis: (q, r) with a = q b + r and |r| = |b| - 1.
  /// @throws std::invalid_argument for an empty b or one whose top coefficient is 0.
  static std::pair<std::vector<long double>, std::vector<long double>> t_div(const std::vector<long double>& a,
                                                                             const std::vector<long double>& b);
  /// Forms T_0..T_k of x into babySteps.
  void calculateBs(const CTile& x, int kk, const CTile& one);
  /// Forms the giant and odd giant steps.
  void calculateGs(int mm, const CTile& one);

  int getK() const { return k; }
  int getM() const { return m; }
  int getNumCoefs() const { return numCoefs; }
  const std::vector<CTile>& getBabySteps() const { return babySteps; }
  const std::vector<CTile>& getGiantSteps() const { return giantSteps; }
  const std::vector<CTile>& getOddGiantSteps() const { return oddGiantSteps; }

private:
  std::vector<CTile> babySteps;
  std::vector<CTile> giantSteps;
  std::vector<CTile> oddGiantSteps;
  const HeContext& he;
  const SealBootstrapUtils& utils;
  int32_t k = 0;
  int32_t m = 0;
  int32_t numCoefs = 0;
  int32_t chainIndex = 0;
  double scale = 0;
};

} // namespace orvane
