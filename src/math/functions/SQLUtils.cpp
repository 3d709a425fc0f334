/*
 * Builds equality and order tests, and an approximate reciprocal, from additions and products of
 * tiles. Equality multiplies per-bit agreement values in a balanced tree. The order test first
 * obtains, for each bit, the product of agreements over the bits above it, then uses that to let
 * only the most significant differing bit decide. With complemented bits an agreement is +-1
 * rather than 1, so those paths must square their result at the end. Operands are copied before
 * the in-place tile operations, which leaves the inputs unchanged.
 */
#include "math/functions/SQLUtils.h"

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "math/functions/FunctionEvaluator.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

namespace orvane {

namespace {

/// Throws unless a and b are non-empty bit vectors of equal length.
void sqlRequireBitVectors(const char* operation, const std::vector<CTile>& a, const std::vector<CTile>& b)
{
  if (a.empty() || a.size() != b.size())
    throw std::invalid_argument(std::string("SQLUtils::") + operation +
                                " requires two non-empty bit vectors of equal length, got " + std::to_string(a.size()) +
                                " and " + std::to_string(b.size()) + " bits");
}

/// Throws unless a and b are valid bit vectors and first..last a range inside them.
void sqlRequireRange(const char* operation, const std::vector<CTile>& a, const std::vector<CTile>& b, int first,
                     int last)
{
  // Must come first: it rules out empty vectors, for which a.size() - 1 in the message below would
  // wrap around.
  sqlRequireBitVectors(operation, a, b);
  if (first < 0 || first > last || last >= static_cast<int>(a.size()))
    throw std::invalid_argument(std::string("SQLUtils::") + operation + ": the bit range " + std::to_string(first) +
                                ".." + std::to_string(last) + " is not inside 0.." + std::to_string(a.size() - 1));
}

/// v becomes 1 - v.
void sqlOneMinus(CTile& v)
{
  v.negate();
  v.addScalar(1);
}

/// Returns a b, computed on copies.
CTile sqlProduct(const CTile& a, const CTile& b)
{
  CTile res(a);
  res.multiply(b);
  return res;
}

/// Returns (1 - a)(1 - b).
CTile sqlBothZero(const CTile& a, const CTile& b)
{
  CTile u(a);
  sqlOneMinus(u);
  CTile v(b);
  sqlOneMinus(v);
  u.multiply(v);
  return u;
}

} // namespace

SQLUtils::SQLUtils(const HeContext& he) : he(he) {}

SQLUtils::~SQLUtils() = default;

// ------------------------------------------------------------------ equality

CTile SQLUtils::isEqBitsPairs(const CTile& a, const CTile& b) const
{
  CTile res(a);
  res.sub(b);
  res.square();
  sqlOneMinus(res);
  return res;
}

CTile SQLUtils::isEqBits(const std::vector<CTile>& a, const std::vector<CTile>& b, int first, int last) const
{
  sqlRequireRange("isEqBits", a, b, first, last);
  if (first == last)
    return isEqBitsPairs(a[last], b[last]);
  if (first + 1 == last) {
    CTile res = isEqBitsPairs(a[last], b[last]);
    res.multiply(isEqBitsPairs(a[first], b[first]));
    return res;
  }
  // Halving keeps the product depth at log2 of the length, rounded up: bits 0..4 split into 0..2
  // and 3..4 and need depth 3, where a running product would need 4.
  const int mid = first + (last - first) / 2;
  CTile res = isEqBits(a, b, first, mid);
  res.multiply(isEqBits(a, b, mid + 1, last));
  return res;
}

CTile SQLUtils::isEqualNoOptimization(const std::vector<CTile>& a, const std::vector<CTile>& b) const
{
  sqlRequireBitVectors("isEqualNoOptimization", a, b);
  return isEqBits(a, b, 0, static_cast<int>(a.size()) - 1);
}

CTile SQLUtils::isEqual(const std::vector<CTile>& a, const std::vector<CTile>& b, bool inverse) const
{
  sqlRequireBitVectors("isEqual", a, b);
  if (inverse)
    return isEqualInverse(a, b);
  return isEqBits(a, b, 0, static_cast<int>(a.size()) - 1);
}

std::shared_ptr<CTile> SQLUtils::isEqBitsPairsInverse(const CTile& a, const CTile& b) const
{
  auto res = std::make_shared<CTile>(a);
  // With b = 1 - y, bits x = y = 1 give 1 - 0 = 1, bits x = y = 0 give 0 - 1 = -1, and differing
  // bits give 0.
  res->sub(b);
  return res;
}

std::shared_ptr<CTile> SQLUtils::isEqBitsInverse(const std::vector<CTile>& a, const std::vector<CTile>& b, int first,
                                                 int last) const
{
  sqlRequireRange("isEqBitsInverse", a, b, first, last);
  if (first == last)
    return isEqBitsPairsInverse(a[last], b[last]);
  std::shared_ptr<CTile> res;
  if (first + 1 == last) {
    res = isEqBitsPairsInverse(a[last], b[last]);
    res->multiply(*isEqBitsPairsInverse(a[first], b[first]));
    return res;
  }
  const int mid = first + (last - first) / 2;
  res = isEqBitsInverse(a, b, first, mid);
  res->multiply(*isEqBitsInverse(a, b, mid + 1, last));
  return res;
}

CTile SQLUtils::isEqualInverse(const std::vector<CTile>& a, const std::vector<CTile>& b) const
{
  sqlRequireBitVectors("isEqualInverse", a, b);
  CTile res(*isEqBitsInverse(a, b, 0, static_cast<int>(a.size()) - 1));
  // The product is -1 when an odd number of agreeing bits are 0. For x = y = 5 (binary 101) it is
  // 1 * -1 * 1 = -1, and squaring makes it 1; a single differing bit has already made it 0.
  res.square();
  return res;
}

// ------------------------------------------------------------------ order

std::vector<CTile> SQLUtils::createSuffixEquals(const std::vector<CTile>& a, const std::vector<CTile>& b) const
{
  sqlRequireBitVectors("createSuffixEquals", a, b);
  const int n = static_cast<int>(a.size());
  SuffixMemo memo;
  std::vector<CTile> res(n, CTile(he));
  // Going down from the top bit lets later ranges reuse earlier ones. With n = 4, S_1 is the range
  // 2..3 times bit 1, and S_0 is the same 2..3 times 0..1.
  for (int i = n - 1; i >= 0; --i)
    res[i] = createSuffixEqualsRec(a, b, i, n - 1, memo);
  return res;
}

CTile SQLUtils::createSuffixEqualsRec(const std::vector<CTile>& a, const std::vector<CTile>& b, int first, int last,
                                      SuffixMemo& memo) const
{
  sqlRequireRange("createSuffixEqualsRec", a, b, first, last);
  // The key holds only the range, not the operands, so a memo must serve a single pair of a and b.
  const auto key = std::make_pair(first, last);
  if (const auto it = memo.find(key); it != memo.end())
    return *it->second;
  std::shared_ptr<CTile> value;
  if (first == last) {
    value = isEqBitsPairsInverse(a[first], b[first]);
  } else {
    // s: the largest power of two below the length (half of it when it is a power of two).
    const int len = last - first + 1;
    // The strict comparison keeps s below len: length 4 gives s = 2 and length 5 gives s = 4. With
    // s equal to len the upper part would be the whole range again and the recursion would not
    // end.
    int s = 1;
    while (2 * s < len)
      s *= 2;
    value = std::make_shared<CTile>(createSuffixEqualsRec(a, b, last - s + 1, last, memo));
    value->multiply(createSuffixEqualsRec(a, b, first, last - s, memo));
  }
  memo.emplace(key, value);
  return *value;
}

CTile SQLUtils::bitwiseCompareOptimized(const std::vector<CTile>& a, const std::vector<CTile>& b, ComparisonType type,
                                        bool isSigned) const
{
  sqlRequireBitVectors("bitwiseCompareOptimized", a, b);
  if (type == IS_EQUAL)
    throw std::invalid_argument(
        "SQLUtils::bitwiseCompareOptimized does not compute IS_EQUAL; use SQLUtils::isEqual for equality");
  if (type != IS_GREATER && type != IS_SMALLER && type != IS_GREATER_EQUAL && type != IS_SMALLER_EQUAL)
    throw std::invalid_argument("Unknown comparison type " + std::to_string(static_cast<int>(type)));
  const std::vector<CTile> suffix = createSuffixEquals(a, b);
  const int n = static_cast<int>(suffix.size());
  const int m = n - 1;
  // With b_i = 1 - y_i: b_i a_i = [x_i > y_i] and (1 - a_i)(1 - b_i) = [x_i < y_i]. Term i is
  // +-1 exactly where bit i is the most significant differing bit and the condition holds.
  const bool greaterTest = type == IS_GREATER || type == IS_SMALLER_EQUAL;
  // The sign bit of a signed integer counts the other way round.
  CTile t = greaterTest != isSigned ? sqlProduct(b[m], a[m]) : sqlBothZero(a[m], b[m]);
  // suffix[i + 1] is 0 unless all bits above i agree, so at most one term, the top bit's included,
  // is nonzero. For two-bit x = 1, y = 0 and IS_GREATER: the top term is 0, g = 1 * 1 at bit 0,
  // suffix[1] = 0 - 1 = -1, so t = -1. One-bit operands skip the loop.
  for (int i = 0; i < m; ++i) {
    CTile g = greaterTest ? sqlProduct(b[i], a[i]) : sqlBothZero(b[i], a[i]);
    g.multiply(suffix[i + 1]);
    t.add(g);
  }
  // Squaring has to precede the complement, since 1 - (-1) would give 2. The non-strict types are
  // formed as complements: x >= y is 1 - [x < y], and x <= y is 1 - [x > y].
  t.square();
  if (type == IS_GREATER_EQUAL || type == IS_SMALLER_EQUAL)
    sqlOneMinus(t);
  return t;
}

// ------------------------------------------------------------------ inverse

CTile SQLUtils::inverse(const CTile& x, int iterations) const
{
  const FunctionEvaluator fe(he, VERBOSITY_NONE);
  CTile r(x);
  r.negate();
  r.addScalar(2);
  CTile t(x);
  sqlOneMinus(t);
  // With e = 1 - x, r starts as 1 + e and t as e; each pass squares t and multiplies r by 1 + t,
  // so r x = 1 - e^(2^(iterations + 1)). For x = 0.5, r goes 1.5, 1.875, 1.9921875 towards 2. With
  // no iterations the result is 2 - x.
  for (int i = 0; i < iterations; ++i) {
    fe.powInPlace(t, 2, false, false, 0);
    CTile u(t);
    u.addScalar(1);
    r.multiply(u);
  }
  return r;
}

} // namespace orvane
