/*
 * Applies X -> X^elt to RNS polynomials block by block, out of place. In coefficient form each
 * value moves to a new exponent and may change sign; in NTT form the same map only reorders
 * values, so no modulus is needed. The entry points check their arguments before the first write,
 * so a rejected call leaves the destination untouched.
 */
#include "ckks/Automorphism.h"

#include "ckks/GaloisElements.h"

#include <stdexcept>

namespace orvane::ckks {

namespace {

void checkSpans(std::span<const std::uint64_t> poly, std::span<std::uint64_t> destination, std::size_t words)
{
  if (poly.size() != words || destination.size() != words) {
    throw std::invalid_argument("polynomial size mismatch");
  }
  const std::uint64_t* in = poly.data();
  const std::uint64_t* out = destination.data();
  // Half-open ranges: buffers that merely touch end to end pass, while identical ones are
  // rejected.
  if (words != 0 && in < out + words && out < in + words) {
    throw std::invalid_argument("destination overlaps the input");
  }
}

void checkElt(std::uint32_t elt, std::size_t n)
{
  // An odd elt is invertible modulo the power of two 2N, so no two coefficients land on the same
  // position.
  if ((elt & 1U) == 0 || elt >= 2 * n) {
    throw std::invalid_argument("Galois element is not valid");
  }
}

} // namespace

void applyGaloisCoeff(std::span<const std::uint64_t> poly, std::uint32_t elt, const RingView& ring,
                      std::span<std::uint64_t> destination)
{
  const std::size_t n = ring.n();
  checkElt(elt, n);
  checkSpans(poly, destination, ring.wordCount());
  // Masking replaces the reduction mod 2N, which needs N to be a power of two.
  const std::size_t mask = 2 * n - 1;
  for (std::size_t b = 0; b < ring.size(); ++b) {
    const std::uint64_t q = ring.modulus(b).value();
    const std::uint64_t* in = poly.data() + b * n;
    std::uint64_t* out = destination.data() + b * n;
    std::size_t index = 0; // i * elt mod 2N
    for (std::size_t i = 0; i < n; ++i, index = (index + elt) & mask) {
      const std::uint64_t v = in[i];
      if (index < n) {
        out[index] = v;
      } else {
        // With N = 8 and elt = 5, coefficient 3 reaches exponent 15 and is stored negated at 7.
        // Zero stays zero because q - 0 = q would not be reduced.
        out[index - n] = v == 0 ? 0 : q - v;
      }
    }
  }
}

void applyGaloisNtt(std::span<const std::uint64_t> poly, std::span<const std::uint32_t> permutation,
                    std::span<std::uint64_t> destination)
{
  const std::size_t n = permutation.size();
  if (n == 0 || poly.size() % n != 0) {
    throw std::invalid_argument("polynomial size mismatch");
  }
  // The __restrict pointers below rely on this overlap check. Permutation entries are not checked;
  // each must be below n.
  checkSpans(poly, destination, poly.size());
  const std::uint32_t* perm = permutation.data();
  for (std::size_t b = 0; b < poly.size(); b += n) {
    const std::uint64_t* __restrict in = poly.data() + b;
    std::uint64_t* __restrict out = destination.data() + b;
    for (std::size_t i = 0; i < n; ++i) {
      out[i] = in[perm[i]];
    }
  }
}

void applyGaloisNtt(std::span<const std::uint64_t> poly, std::uint32_t elt, const RingView& ring,
                    std::span<std::uint64_t> destination)
{
  checkElt(elt, ring.n());
  checkSpans(poly, destination, ring.wordCount());
  const std::vector<std::uint32_t> permutation = galois::nttPermutation(elt, ring.n());
  applyGaloisNtt(poly, permutation, destination);
}

} // namespace orvane::ckks
