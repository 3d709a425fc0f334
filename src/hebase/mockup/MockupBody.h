#pragma once

#include <complex>
#include <istream>
#include <ostream>
#include <vector>

namespace orvane::detail {

/// Writes the part of a saved mockup ciphertext or plaintext that follows its chain
/// index: the scale (double), the number of values (uint64) and each value as its real
/// and imaginary parts (doubles).
void saveMockupBody(std::ostream& stream, double scale, const std::vector<std::complex<long double>>& vals);

/// Reads what saveMockupBody writes into scale and vals, which change only when the
/// whole body was read.
/// @throws std::runtime_error for a count above 100000 or a stream error.
void loadMockupBody(std::istream& stream, double& scale, std::vector<std::complex<long double>>& vals);

} // namespace orvane::detail
