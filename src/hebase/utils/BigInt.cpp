// GCC 12 reports a false -Wrestrict inside cpp_int's string conversion.
#pragma GCC diagnostic ignored "-Wrestrict"

#include "hebase/utils/BigInt.h"

#include <boost/multiprecision/cpp_int.hpp>

#include <ostream>
#include <stdexcept>

namespace orvane {

// Each number owns a cpp_int on the heap, so copies are deep and no two objects share a value. The
// arithmetic operators leave their operands unchanged: they start from a fresh zero and store the
// library's result in it. A move only hands over the pointer, which leaves the source without a
// value to read.
struct BigInt::Impl
{
  boost::multiprecision::cpp_int v;
};

BigInt::BigInt() : impl(std::make_unique<Impl>()) {}

BigInt::BigInt(const BigInt& src) : impl(std::make_unique<Impl>(*src.impl)) {}

BigInt::BigInt(BigInt&& src) noexcept = default;

BigInt& BigInt::operator=(const BigInt& src)
{
  // The new Impl is built before the old one is released, so a failed allocation leaves the value
  // unchanged. This also works for a target that was moved from.
  if (this != &src)
    impl = std::make_unique<Impl>(*src.impl);
  return *this;
}

BigInt& BigInt::operator=(BigInt&& src) noexcept = default;

// Defaulted here rather than in the header because unique_ptr needs the complete Impl to delete
// it.
BigInt::~BigInt() = default;

void BigInt::assignSigned(long long v) { impl->v = v; }

void BigInt::assignUnsigned(unsigned long long v) { impl->v = v; }

BigInt BigInt::operator-() const
{
  BigInt r;
  r.impl->v = -impl->v;
  return r;
}

BigInt operator+(const BigInt& a, const BigInt& b)
{
  BigInt r;
  r.impl->v = a.impl->v + b.impl->v;
  return r;
}

BigInt operator-(const BigInt& a, const BigInt& b)
{
  BigInt r;
  r.impl->v = a.impl->v - b.impl->v;
  return r;
}

BigInt operator*(const BigInt& a, const BigInt& b)
{
  BigInt r;
  r.impl->v = a.impl->v * b.impl->v;
  return r;
}

BigInt operator/(const BigInt& a, const BigInt& b)
{
  if (b.impl->v == 0)
    throw std::overflow_error("BigInt division by zero");
  BigInt r;
  // Truncates: -7 / 2 gives -3, and operator% gives the matching remainder -1.
  r.impl->v = a.impl->v / b.impl->v;
  return r;
}

BigInt operator%(const BigInt& a, const BigInt& b)
{
  if (b.impl->v == 0)
    throw std::overflow_error("BigInt division by zero");
  BigInt r;
  r.impl->v = a.impl->v % b.impl->v;
  return r;
}

bool operator==(const BigInt& a, const BigInt& b) { return a.impl->v == b.impl->v; }

std::strong_ordering operator<=>(const BigInt& a, const BigInt& b)
{
  // Only the sign of compare's result counts, so it is mapped to an ordering below.
  const int c = a.impl->v.compare(b.impl->v);
  return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

std::string BigInt::str() const { return impl->v.str(); }

std::ostream& operator<<(std::ostream& out, const BigInt& v) { return out << v.impl->v; }

} // namespace orvane
