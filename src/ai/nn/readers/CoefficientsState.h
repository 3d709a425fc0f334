#pragma once

#include <map>
#include <string>
#include <vector>

namespace orvane {

/// CoefficientsState is a polynomial in one variable with real coefficients, together with the
/// name of the source data item whose value is the variable: the value of a data item is the
/// polynomial applied element-wise to its source's value. A single term of degree 0 is a constant
/// (the state of a scalar weight). The ONNX reader folds chains of scalar arithmetic into these
/// states and turns a state into one polynomial activation node when a consumer needs it.
///
/// A plain value: terms with coefficient 0 stay once created.
class CoefficientsState
{
public:
  /// Returns {1: 1.0} with source name: a data item that is its own variable.
  static CoefficientsState getDefault(const std::string& name);

  /// Returns {0: value} with source name.
  static CoefficientsState getConstant(const std::string& name, double value);

  /// Returns {k: 1.0} with source name.
  static CoefficientsState getPow(const std::string& name, int k);

  /// Returns whether there is exactly one term.
  bool isMonomial() const { return terms.size() == 1; }

  /// Returns whether there is exactly one term and it has degree 0.
  bool isConstant() const { return isMonomial() && terms.begin()->first == 0; }

  /// Returns whether the state is exactly {1: 1.0}: the item equals its source.
  bool isDefault() const;

  /// Returns the degree-0 coefficient. @throws assert_error "isConstant()" for a non-constant state.
  double readConstant() const;

  const std::string& getSource() const { return source; }

  /// Returns the highest degree present (0 for no term).
  int getDegree() const;

  /// Returns one coefficient per degree from 0 to the highest present, 0.0 for an absent degree.
  std::vector<double> getCoeffs() const;

  /// Returns the polynomial product of a and b.
  /// @throws std::runtime_error as getBinaryOpSource.
  static CoefficientsState multiply(const CoefficientsState& a, const CoefficientsState& b);

  /// Returns a + b. @throws std::runtime_error as getBinaryOpSource.
  static CoefficientsState add(const CoefficientsState& a, const CoefficientsState& b);

  /// Returns a - b. @throws std::runtime_error as getBinaryOpSource.
  static CoefficientsState sub(const CoefficientsState& a, const CoefficientsState& b);

  /// Returns a with every coefficient divided by val.
  /// @throws assert_error "!MathUtils::isEqual(val, 0)" for val within 1e-10 of 0.
  static CoefficientsState divide(const CoefficientsState& a, double val);

  /// Returns the monomial a = c x^k raised to n: c^n x^(n k).
  /// @throws assert_error "cs.isMonomial()" for another state, "n >= 0" for a negative n, or
  ///         "degree <= INT_MAX" when n k does not fit an int.
  static CoefficientsState pow(const CoefficientsState& a, int n);

  /// Returns a with every coefficient negated.
  static CoefficientsState negate(const CoefficientsState& a);

  /// Returns the constant 1 / c of a constant state c.
  /// @throws assert_error "isConstant()" for a non-constant state; std::runtime_error "Cannot
  ///         apply inverse on a scalar with zero value" for c within 1e-10 of 0.
  static CoefficientsState inverse(const CoefficientsState& a);

  /// Returns the source of a result combining a and b: their common source, else the source of
  /// the one that is not constant (a's when both are).
  /// @throws std::runtime_error "Cannot perform binary operation between outputs <a> and <b>"
  ///         for two different sources neither of which is constant.
  static std::string getBinaryOpSource(const CoefficientsState& a, const CoefficientsState& b);

  /// Returns whether a and b have different sources and neither is constant.
  static bool areDifferentBranches(const CoefficientsState& a, const CoefficientsState& b);

  /// Adds val into the coefficient of degree, creating the term when absent.
  void addOrAssign(int degree, double val);

  const std::map<int, double>& getTerms() const { return terms; }

private:
  std::map<int, double> terms;
  std::string source;
};

} // namespace orvane
