// SealCkksPlaintext: coefficient inspection for debugging. Everything here works on
// copies; multi-precision integers are BigInt.

#include "hebase/seal/SealCkksPlaintext.h"

#include "ckks/Context.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/utils/PrintOptions.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace orvane {

namespace {

// a^-1 mod m for coprime a and m.
uint64_t invertMod(uint64_t a, uint64_t m)
{
  // Extended Euclid that tracks only the factor of a: at each step t·a ≡ r and newT·a ≡ newR
  // modulo m. For a = 3, m = 7 the pair (r, t) runs (7, 0), (3, 1), (1, -2), and -2 + 7 = 5 is the
  // inverse, since 3·5 = 15 ≡ 1. The signed 128-bit type holds the negative factors and any 64-bit
  // modulus.
  __int128 t = 0;
  __int128 newT = 1;
  __int128 r = m;
  __int128 newR = a % m;
  while (newR != 0) {
    const __int128 q = r / newR;
    const __int128 nextT = t - q * newT;
    t = newT;
    newT = nextT;
    const __int128 nextR = r - q * newR;
    r = newR;
    newR = nextR;
  }
  // r now holds gcd(a, m); anything but 1 means that no inverse exists.
  if (r != 1)
    throw std::logic_error("value is not invertible");
  if (t < 0)
    t += m;
  return static_cast<uint64_t>(t);
}

// Prints the residues of coefficient j: runs of equal consecutive values as "v" or "v*len".
void printResidues(const std::vector<uint64_t>& array, int n, int l, int j, std::ostream& out)
{
  if (l == 1) {
    out << array[j];
    return;
  }
  int k = 0;
  bool first = true;
  while (k < l) {
    // The words lie in one block of n per prime, so residue k of coefficient j is word k·n + j.
    // The cast comes first so that the product is not formed in int.
    const uint64_t v = array[static_cast<std::size_t>(k) * n + j];
    int len = 1;
    // Residues 5, 5, 7 print as "5*2, 7".
    while (k + len < l && array[static_cast<std::size_t>(k + len) * n + j] == v)
      ++len;
    out << (first ? "" : ", ") << v;
    if (len > 1)
      out << "*" << len;
    first = false;
    k += len;
  }
}

} // namespace

std::shared_ptr<std::vector<uint64_t>> SealCkksPlaintext::getLongArray(const uint64_t* data, int count)
{
  // A negative count is taken as zero and gives an empty vector, which is why the check below
  // tests count before it reads a word.
  auto res = std::make_shared<std::vector<uint64_t>>(data, data + std::max(count, 0));
  if (count > 0 && (*res)[0] != data[0])
    throw std::logic_error("problem casting array to long array");
  return res;
}

// Blocks are compared only within themselves: with n = 2 and l = 2, the words 5, 5, 7, 7 pass.
// Without a second word per block the result is true.
bool SealCkksPlaintext::equalCoefs(const std::vector<uint64_t>& array, int n, int l)
{
  for (int k = 0; k < l; ++k)
    for (int j = 1; j < n; ++j)
      if (array[static_cast<std::size_t>(k) * n + j] != array[static_cast<std::size_t>(k) * n])
        return false;
  return true;
}

// The first word of a block is free: with n = 2 and l = 2, the words 5, 0, 7, 0 pass. An all-zero
// array passes both this test and equalCoefs.
bool SealCkksPlaintext::constCoefs(const std::vector<uint64_t>& array, int n, int l)
{
  for (int k = 0; k < l; ++k)
    for (int j = 1; j < n; ++j)
      if (array[static_cast<std::size_t>(k) * n + j] != 0)
        return false;
  return true;
}

void SealCkksPlaintext::debugPrintArray(const std::vector<uint64_t>& array, int n, int l, std::ostream& out)
{
  const int shown = getPrintOptions().numPrintedElements;
  // A constant polynomial has the same value at every NTT point, so it shows as uniform in NTT
  // form and as constant in coefficient form; either way one coefficient tells everything.
  const bool uniform = equalCoefs(array, n, l);
  const bool constant = constCoefs(array, n, l);
  for (int j = 0; j < n; ++j) {
    if (shown != -1) {
      // With n = 8 and shown = 3, coefficients 0, 1 and 2 are listed, then ":" once, then
      // coefficient 7.
      if (j == shown)
        out << ":" << std::endl;
      if (shown <= j && j < n - 1)
        continue;
    }
    if (uniform)
      out << "  coef[0-" << n - 1 << "]=";
    else
      out << "  coef[" << j << "]=";
    printResidues(array, n, l, j, out);
    out << std::endl;
    if (uniform)
      return;
    if (constant) {
      out << "  coef[1-" << n - 1 << "]=0" << std::endl;
      return;
    }
  }
}

void SealCkksPlaintext::gcd_extended(const BigInt& a, const BigInt& b, BigInt& g, BigInt& x, BigInt& y)
{
  if (a == 0) {
    g = b;
    x = 0;
    y = 1;
    return;
  }
  BigInt g1;
  BigInt x1;
  BigInt y1;
  // With q = b / a, the recursion gives (b - q·a)·x1 + a·y1 = g; regrouped, a·(y1 - q·x1) + b·x1 =
  // g, which yields x and y below. For a = 3, b = 7 it returns x1 = 1, y1 = 0, so x = -2, y = 1
  // and -6 + 7 = 1.
  gcd_extended(b % a, a, g1, x1, y1);
  BigInt q = b / a; // before the results are written: they may be a or b
  g = std::move(g1);
  // x needs x1, so it is computed before x1 is moved into y.
  x = y1 - q * x1;
  y = std::move(x1);
}

BigInt SealCkksPlaintext::crt(const std::vector<uint64_t>& residues, const std::vector<uint64_t>& moduli)
{
  if (residues.size() > moduli.size())
    throw std::invalid_argument("crt: more residues than moduli");
  BigInt m = 1;
  for (std::size_t i = 0; i < residues.size(); ++i)
    m = m * moduli[i];
  // Each term is residues[i] modulo its own modulus and zero modulo the others. Residues 2, 3 for
  // moduli 3, 5 give 2·5·(-1) + 3·3·2 = 8.
  BigInt sum = 0;
  for (std::size_t i = 0; i < residues.size(); ++i) {
    const BigInt mi = m / moduli[i];
    BigInt g;
    BigInt xi; // the inverse of mi modulo moduli[i], possibly negative
    BigInt yi;
    gcd_extended(mi, moduli[i], g, xi, yi);
    sum = sum + BigInt(residues[i]) * mi * xi;
  }
  // Division truncates, so a negative sum leaves a negative remainder, which is first lifted into
  // [0, M). Then the upper half moves down: with M = 15, 7 stays and 8 becomes -7.
  BigInt r = sum % m;
  if (r < 0)
    r = r + m;
  if (r > m / 2)
    r = r - m;
  return r;
}

std::vector<uint64_t> SealCkksPlaintext::coefficientForm() const
{
  const ckks::LevelData& level = he.getSealContext().level(plain.levelId());
  const std::size_t n = plain.polyModulusDegree();
  // Expanding a copy leaves the member as it is; the loop below needs a block of n words for every
  // prime.
  ckks::Plaintext full = plain;
  full.expand();
  std::vector<uint64_t> words(full.data(), full.data() + full.coeffCount());
  for (std::size_t k = 0; k < plain.coeffModulusSize(); ++k)
    level.inverseNtt(words.data() + k * n, k);
  return words;
}

std::vector<std::vector<uint64_t>> SealCkksPlaintext::getCoefsCRT() const
{
  const std::vector<uint64_t> words = coefficientForm();
  const std::shared_ptr<std::vector<uint64_t>> array = getLongArray(words.data(), static_cast<int>(words.size()));
  const std::size_t n = plain.polyModulusDegree();
  const std::size_t l = plain.coeffModulusSize();
  std::vector<std::vector<uint64_t>> table(n, std::vector<uint64_t>(l));
  // Transposes prime-major words into one row per coefficient, the form crt takes: with n = 4,
  // word 6 goes to table[2][1].
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t k = 0; k < l; ++k)
      table[j][k] = (*array)[k * n + j];
  return table;
}

void SealCkksPlaintext::printLongCoefs(int n, std::ostream& out) const
{
  // The chain may hold more primes than a row has residues; crt uses only the leading ones.
  const std::vector<uint64_t> chain = *he.getModulusChain();
  const std::vector<std::vector<uint64_t>> table = getCoefsCRT();
  const int count = static_cast<int>(table.size());
  out << "coefsCRT:" << std::endl;
  const int d = (n >= 0 && n < count) ? n : count;
  for (int i = 0; i < d; ++i)
    out << "  coefCRT[" << i << "]=" << crt(table[i], chain) << std::endl;
  if (d < count - 1) {
    out << " ... " << std::endl;
    out << "  coefCRT[" << count - 1 << "]=" << crt(table[count - 1], chain) << std::endl;
  }
}

void SealCkksPlaintext::debugPrintPlaintext(Verbosity verbosity, std::ostream& out) const
{
  // Returns before any inverse NTT is run.
  if (verbosity < VERBOSITY_DETAILED)
    return;
  he.debugPrint("", verbosity, out);
  const int n = static_cast<int>(plain.polyModulusDegree());
  const int l = static_cast<int>(plain.coeffModulusSize());
  const std::vector<uint64_t> a = coefficientForm();
  const auto primes = he.getSealContext().level(plain.levelId()).primeValues();

  // Statistics of the centred residues modulo the first prime.
  const uint64_t p0 = primes[0];
  int64_t maxAbs = 0;
  int64_t sumAbs = 0;
  for (int j = 0; j < n; ++j) {
    // Residues above p0 / 2 stand for negative values: with p0 = 7, residue 5 counts as -2.
    const int64_t h =
        a[j] > p0 / 2 ? static_cast<int64_t>(a[j]) - static_cast<int64_t>(p0) : static_cast<int64_t>(a[j]);
    maxAbs = std::max(maxAbs, std::abs(h));
    sumAbs += std::abs(h);
  }
  out << "max  coef                    : " << maxAbs << std::endl;
  out << "mean coef                    : " << (n == 0 ? 0 : sumAbs / n) << std::endl;
  if (verbosity >= VERBOSITY_EXTRA_DETAILED) {
    out << "coefs (post-NTT):" << std::endl;
    ckks::Plaintext full = plain;
    full.expand();
    debugPrintArray(std::vector<uint64_t>(full.data(), full.data() + full.coeffCount()), n, l, out);
  }
  out << "coefs (pre-NTT):" << std::endl;
  debugPrintArray(a, n, l, out);
  // The reconstruction needs a second prime.
  if (verbosity < VERBOSITY_EXTRA_DETAILED || l <= 1)
    return;

  // Two-prime reconstruction: X = a + F·p0 with F = (b - a)·p0^-1 mod p1, centred.
  out << "post remod coefs:" << std::endl;
  const uint64_t p1 = primes[1];
  const uint64_t v = invertMod(p0 % p1, p1);
  const int shown = getPrintOptions().numPrintedElements;
  int64_t m = -1;
  for (int j = 0; j < n; ++j) {
    const uint64_t aj = a[j];
    const uint64_t bj = a[static_cast<std::size_t>(n) + j];
    // Adding p1 keeps the unsigned difference from going below zero. With p0 = 7, p1 = 5, a = 3, b
    // = 1: v = 3, t = 3, f = 9 mod 5 = 4, centred to -1, and 3 - 7 = -4 has the residues 3 and 1
    // again.
    const uint64_t t = (bj + p1 - aj % p1) % p1;
    int64_t f = static_cast<int64_t>(static_cast<uint64_t>((static_cast<unsigned __int128>(t) * v) % p1));
    if (static_cast<uint64_t>(f) > p1 / 2)
      f -= static_cast<int64_t>(p1);
    // Updated before the listing skips coefficients, so the maximum covers the unprinted ones too.
    m = std::max(m, std::abs(f));
    if (shown != -1) {
      if (j == shown)
        out << ":" << std::endl;
      if (shown <= j && j < n - 1)
        continue;
    }
    const int64_t x = static_cast<int64_t>(aj + static_cast<uint64_t>(f) * p0);
    const int64_t centred =
        aj > p0 / 2 ? static_cast<int64_t>(aj) - static_cast<int64_t>(p0) : static_cast<int64_t>(aj);
    out << " <" << x << "=" << centred << "+" << f << "q>" << std::endl;
    for (int k = 0; k < l; ++k) {
      const int64_t pk = static_cast<int64_t>(primes[k]);
      // The remainder of a negative x is negative or zero; adding pk first gives the residue in
      // [0, pk): -4 modulo 5 becomes 1.
      const int64_t h = (pk + x % pk) % pk;
      const uint64_t expected = a[static_cast<std::size_t>(k) * n + j];
      if (static_cast<uint64_t>(h) != expected) {
        out << std::endl << "ERROR:" << std::endl;
        out << h << " = " << x << " % " << pk << " => "
            << "[" << k << "]" << h << "/" << expected << std::endl;
      }
    }
  }
  out << std::endl << "max abs(m)  :" << m << std::endl;
  out << std::string(66, '-') << std::endl;
}

} // namespace orvane
