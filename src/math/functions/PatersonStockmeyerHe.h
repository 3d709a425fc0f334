#pragma once

#include "hebase/CTile.h"
#include "hebase/Encoder.h"

#include <memory>
#include <string>
#include <vector>

namespace orvane {

class HeContext;

/// PatersonStockmeyerHe evaluates a real polynomial on a ciphertext tile by baby steps and
/// giant steps: a polynomial of degree n is shifted to degree k(2^m - 1), with k about
/// sqrt(n/2), split recursively by polynomial division, and reassembled from the baby steps
/// x, ..., x^k and the giant steps x^(k 2^i), so that most coefficients are applied by
/// scalar products of baby steps. Coefficient vectors hold the coefficient of x^i at index i.
///
/// sp0 fills the steps for one input and one degree, so an object serves one evaluation at a
/// time; distinct objects may run on distinct threads.
class PatersonStockmeyerHe
{
public:
  /// Binds the context (which must outlive the object) and builds an encoder.
  explicit PatersonStockmeyerHe(const HeContext& he);
  ~PatersonStockmeyerHe();
  PatersonStockmeyerHe(const PatersonStockmeyerHe&) = delete;
  PatersonStockmeyerHe& operator=(const PatersonStockmeyerHe&) = delete;

  /// Returns p(x): evalLinearPoly for up to two coefficients, otherwise sp0 and sp1.
  /// @throws std::runtime_error "Can't evaluate a zero polynomial ..." when a linear piece
  ///         is zero; errors of the tile operations.
  CTile sp(const CTile& x, const std::vector<double>& coefs);

  /// Chooses k = round(sqrt(n div 2)) and m = ceil(log2(n / k + 1)) for degree n, fills the
  /// baby steps, giant steps and giant-step products for x, and returns m.
  /// @throws std::invalid_argument when n < 2;
  ///         std::runtime_error "was expecting that k(2^m - 1) >= n".
  int sp0(const CTile& x, int n);

  /// Returns p(x) for a polynomial of degree at most k(2^m - 1), from the steps of sp0.
  /// @throws std::invalid_argument when the degree exceeds k(2^m - 1); the errors of sp.
  CTile sp1(const CTile& x, const std::vector<double>& coefs, int m) const;

  /// Returns p(x) for a polynomial of degree at most 1: c1 x + c0 when |c1| > 1e-10,
  /// otherwise an encryption of c0 in every slot at x's chain index.
  /// @throws std::runtime_error "Can't evaluate a zero polynomial (all coefficients are
  ///         smaller than 1e-10) to a CTile: the result will be a clear-text zero" when
  ///         coefs is empty or every coefficient has magnitude at most 1e-10;
  ///         std::invalid_argument for more than two coefficients.
  CTile evalLinearPoly(const CTile& x, const std::vector<double>& coefs) const;

  /// Returns p(x) by Horner's rule from an encrypted zero (depth n + 1 for degree n).
  CTile horner(const CTile& x, const std::vector<double>& coefs) const;

  /// Returns true for an empty vector or when every coefficient has magnitude at most 1e-10.
  static bool isZeroPolynomial(const std::vector<double>& coefs);

  /// Checks that b decrypts to the values of a within 1e-6.
  /// @throws std::runtime_error from Encoder::assertEquals on a mismatch.
  void psAssertEquals(const CTile& a, const CTile& b, const std::string& title) const;

  /// Returns the number of baby steps chosen by sp0.
  int getK() const { return k; }
  /// Returns the baby steps: index i holds x^i for i = 1..k; index 0 is empty.
  const std::vector<CTile>& getBabySteps() const { return babySteps; }
  /// Returns the giant steps: index i holds x^(k 2^i).
  const std::vector<CTile>& getGiantSteps() const { return giantSteps; }
  /// Returns the giant-step products: index i holds x^(k (2^i - 1)) for i >= 1; index 0 is empty.
  const std::vector<CTile>& getGiantStepProducts() const { return giantStepProducts; }

  /// Returns the integer c by which sp1 shifts the coefficient of x^D of a level's
  /// polynomial p (D = k(2^m - 1)) before dividing: the sign of that coefficient (positive
  /// when p has no such term) times max(1, ceil(largest |coefficient| of p)), at most 2^30.
  /// A shift of this size keeps the leading coefficient of every divisor away from 0.
  static int getMonicShift(const std::vector<double>& coefs, int degree);

private:
  const HeContext& he;
  std::shared_ptr<const HeContext> heOwner;
  Encoder encoder;
  int k = 0;
  std::vector<CTile> babySteps;
  std::vector<CTile> giantSteps;
  std::vector<CTile> giantStepProducts;
};

} // namespace orvane
