// SealCkksCiphertext: printing.

#include "hebase/seal/SealCkksCiphertext.h"

#include "hebase/AbstractEncoder.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/seal/SealCkksPlaintext.h"
#include "hebase/seal/SealEmptyTilePrint.h"
#include "hebase/utils/OrvaneTimer.h"
#include "hebase/utils/PrintOptions.h"
#include "hebase/utils/PrintUtils.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

namespace orvane {

namespace {

// Prints the words in the library's array form: the first n, " ... ", the last m.
void printWords(std::ostream& out, const uint64_t* words, std::size_t count)
{
  const PrintOptions& opts = getPrintOptions();
  // Negative settings count as 0, so the conversion to an unsigned size cannot wrap.
  const std::size_t n = static_cast<std::size_t>(std::max(0, opts.numPrintedElements));
  const std::size_t m = static_cast<std::size_t>(std::max(0, opts.numPrintedLastElements));
  out << "[";
  for (std::size_t j = 0; j < std::min(n, count); ++j)
    out << (j == 0 ? "" : ",") << words[j];
  // Index of the first word of the closing group, held at 0 when there are fewer than m words.
  // With count 10, n 3 and m 2 it is 8: words 0 to 2, the dots, then 8 and 9.
  const std::size_t tail = count >= m ? count - m : 0;
  if (n < tail)
    out << " ... ";
  // Starting at the larger of n and tail keeps overlapping groups from printing a word twice: with
  // count 4, n 3 and m 2, only word 3 is left.
  for (std::size_t j = std::max(n, tail); j < count; ++j)
    out << (j == 0 ? "" : " ") << words[j];
  out << "]";
}

} // namespace

void SealCkksCiphertext::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  OrvaneTimer timer("SealCkksCiphertext::debugPrint");
  const PrintOptions& opts = getPrintOptions();
  // Comes first because raw words need no secret key; it applies at every verbosity and to empty
  // ciphertexts as well.
  if (opts.printEncryptedContent) {
    out << "CIPHERTEXT [";
    printWords(out, cipher.data(), cipher.wordCount());
    out << " ]";
    return;
  }
  // Has to precede the detailed path, which decrypts and so needs polynomials.
  if (isEmpty()) {
    detail::printEmptySealTile(out, he, "CTile", title, verbosity, getScale());
    return;
  }
  if (verbosity <= VERBOSITY_REGULAR) {
    AbstractCiphertext::debugPrint(title, verbosity, out);
    return;
  }
  const std::vector<std::complex<double>> vals = he.getEncoder()->decryptDecodeComplex(*this);
  double maxVal = 0;
  for (const auto& v : vals)
    maxVal = std::max(maxVal, std::abs(v));
  const std::size_t n = cipher.polyModulusDegree();
  const std::size_t l = cipher.coeffModulusSize();
  PrintUtils::printLargeTitle(out, "SEAL-CKKS Ciphertext", title);
  out << "chain index         : " << getChainIndex() << std::endl;
  out << "max value           : " << maxVal << std::endl;
  // Bits taken by the largest scaled value: a maximum of 8 at scale 2^40 gives 43. If all values
  // are zero, the logarithm is minus infinity.
  out << "bit usage           : " << std::log2(maxVal * getScale()) << std::endl;
  out << "slots               : " << vals.size() << std::endl;
  out << "size (polys)        : " << cipher.size() << std::endl;
  out << "scale               : " << getScale() << " = 2^" << std::log2(getScale()) << std::endl;
  out << "poly_modulus_degree_: " << n << std::endl;
  out << "coeff_modulus_size_ : " << l << std::endl;
  out << "is_ntt_form         : " << (cipher.isNttForm() ? 1 : 0) << std::endl;
  out << "data_               : size=" << cipher.wordCount() << " capacity=" << (n * l == 0 ? 0 : cipher.size())
      << std::endl;
  PrintUtils::printComplexArray(out, vals);
  out << std::endl;
  if (opts.factor != 1.0)
    PrintUtils::printFactoredComplexArray(out, vals, opts.factor);
  out << std::endl;
  if (verbosity >= VERBOSITY_EXTRA_DETAILED) {
    out << "ciphertext polynomials: " << std::endl;
    const int shown = opts.numPrintedElements;
    for (std::size_t p = 0; p < cipher.size(); ++p) {
      out << "Poly[" << p << "]:" << std::endl;
      const uint64_t* poly = cipher.poly(p);
      for (std::size_t j = 0; j < n; ++j) {
        // A limit of -1 prints every coefficient. With a limit of 3 and n = 8, rows 0 to 2 appear,
        // then a colon, then row 7, because the skip below spares the last row.
        if (shown != -1 && j == static_cast<std::size_t>(shown))
          out << ":" << std::endl;
        if (shown != -1 && j >= static_cast<std::size_t>(shown) && j + 1 < n)
          continue;
        out << "coef[" << j << "]=";
        // Residues are stored prime by prime, so the stride n collects coefficient j under each of
        // the l primes into one row.
        for (std::size_t k = 0; k < l; ++k)
          out << " " << poly[k * n + j];
        out << std::endl;
      }
      out << std::endl;
    }
  }
  // Decrypts a second time without decoding, since the values above no longer show the plaintext
  // polynomial itself.
  SealCkksPlaintext plain(he);
  he.getEncoder()->decrypt(plain, *this);
  plain.debugPrint(title + ": plaintext", verbosity, out);
  PrintUtils::printSeparator(out);
}

} // namespace orvane
