#pragma once

#include <compare>
#include <concepts>
#include <iosfwd>
#include <memory>
#include <string>
#include <type_traits>

namespace orvane {

/// BigInt is a signed integer of unbounded size for the few exact multi-precision results
/// the system reports (the Chinese-remainder reconstruction of plaintext coefficients). It
/// keeps the multi-precision library (Boost.Multiprecision's cpp_int) inside its .cpp file.
///
/// Division and remainder truncate: the quotient rounds toward zero and the remainder has
/// the sign of the dividend. A moved-from BigInt may only be assigned to or destroyed.
class BigInt
{
public:
  /// Zero.
  BigInt();
  /// The value of any built-in integer.
  template <std::integral T>
  BigInt(T value) : BigInt()
  {
    if constexpr (std::is_signed_v<T>)
      assignSigned(value);
    else
      assignUnsigned(value);
  }
  BigInt(const BigInt& src);
  BigInt(BigInt&& src) noexcept;
  BigInt& operator=(const BigInt& src);
  BigInt& operator=(BigInt&& src) noexcept;
  ~BigInt();

  BigInt operator-() const;
  friend BigInt operator+(const BigInt& a, const BigInt& b);
  friend BigInt operator-(const BigInt& a, const BigInt& b);
  friend BigInt operator*(const BigInt& a, const BigInt& b);
  /// @throws std::overflow_error for a zero divisor.
  friend BigInt operator/(const BigInt& a, const BigInt& b);
  /// @throws std::overflow_error for a zero divisor.
  friend BigInt operator%(const BigInt& a, const BigInt& b);

  friend bool operator==(const BigInt& a, const BigInt& b);
  friend std::strong_ordering operator<=>(const BigInt& a, const BigInt& b);

  /// Returns the value in decimal.
  std::string str() const;

  /// Writes the value as the multi-precision library writes it, following the stream's
  /// flags (base, showpos, width).
  friend std::ostream& operator<<(std::ostream& out, const BigInt& v);

private:
  struct Impl;
  std::unique_ptr<Impl> impl;

  void assignSigned(long long v);
  void assignUnsigned(unsigned long long v);
};

} // namespace orvane
