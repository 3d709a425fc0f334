#pragma once

// Helpers shared by the DoubleTensor operation tests. Expected values in the tables were
// computed with numpy on the same inputs (pattern below, row-major like numpy).

#include "hebase/utils/AssertError.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tensor/TensorIteratorTarget.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

namespace orvane::test {

/// Returns a tensor whose row-major element i is ((7 i + seed) mod 17 - 8) / 4: small exact
/// binary fractions, so sums and products of them are exact and comparisons can be tight.
inline DoubleTensor pat(const std::vector<int>& shape, int seed)
{
  int n = 1;
  for (int s : shape)
    n *= s;
  std::vector<double> vals(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i)
    vals[i] = ((i * 7 + seed) % 17 - 8) / 4.0;
  DoubleTensor t(shape);
  t.init(vals, false);
  return t;
}

/// Returns a tensor of the given shape from row-major values.
inline DoubleTensor rowMajor(const std::vector<int>& shape, const std::vector<double>& vals)
{
  DoubleTensor t(shape);
  t.init(vals, false);
  return t;
}

/// Checks the shape and the row-major values of t with an absolute tolerance.
inline void expectTensor(const DoubleTensor& t, const std::vector<int>& shape, const std::vector<double>& vals,
                         double tol = 1e-12)
{
  ASSERT_EQ(t.getShape(), shape);
  const std::vector<double> got = t.getFlattened(false);
  ASSERT_EQ(got.size(), vals.size());
  for (std::size_t i = 0; i < vals.size(); ++i)
    EXPECT_NEAR(got[i], vals[i], tol) << "row-major element " << i;
}

/// Checks that f throws assert_error naming the condition.
template <typename F>
void expectAssert(F f, const std::string& condition)
{
  try {
    f();
    ADD_FAILURE() << "expected assert_error with condition " << condition;
  } catch (const assert_error& e) {
    const std::string msg = e.what();
    EXPECT_NE(msg.find("Assertion failed: " + condition), std::string::npos) << msg;
  }
}

/// Checks that f throws E with exactly the message text.
template <typename E, typename F>
void expectThrowText(F f, const std::string& text)
{
  try {
    f();
    ADD_FAILURE() << "expected an exception with text " << text;
  } catch (const E& e) {
    EXPECT_EQ(std::string(e.what()), text);
  }
}

/// RecordingTarget remembers every set(dim, value) it receives, in order.
class RecordingTarget : public TensorIteratorTarget
{
public:
  void set(int dim, int value) override { calls.emplace_back(dim, value); }
  std::vector<std::pair<int, int>> calls;
};

/// Returns true when both tensors have the same shape and bit-identical elements.
inline bool identical(const DoubleTensor& a, const DoubleTensor& b)
{
  if (a.getShape() != b.getShape())
    return false;
  const std::vector<double> x = a.getFlattened();
  const std::vector<double> y = b.getFlattened();
  for (std::size_t i = 0; i < x.size(); ++i)
    if (!(x[i] == y[i] || (std::isnan(x[i]) && std::isnan(y[i]))))
      return false;
  return true;
}

} // namespace orvane::test
