#pragma once

#include <complex>
#include <istream>
#include <ostream>
#include <vector>

namespace orvane::detail {

/// Largest slot count of a mockup context (that of the largest real ring). A mockup tile holds
/// one value per slot, and the body loader takes at most 100000 values, so whatever a mockup
/// context can make and save, it can load back.
constexpr int MAX_MOCKUP_SLOTS = 65536;

/// Writes the part of a saved mockup ciphertext or plaintext that follows its chain
/// index: the scale (double), the number of values (uint64) and each value as its real
/// and imaginary parts (doubles).
void saveMockupBody(std::ostream& stream, double scale, const std::vector<std::complex<long double>>& vals);

/// Reads what saveMockupBody writes into scale and vals, which change only when the
/// whole body was read.
/// @throws std::runtime_error for a count above 100000 or a stream error.
void loadMockupBody(std::istream& stream, double& scale, std::vector<std::complex<long double>>& vals);

/// Loads a saved mockup ciphertext or plaintext: loadChainIndex() reads the tracking base's
/// chain index, the body is read into scale and vals, then report() hands the values to the
/// value tracking. When any step throws, restoreChainIndex() puts the chain index back and
/// scale and vals get back their previous values before the exception passes on.
template <class LoadChainIndex, class Report, class RestoreChainIndex>
void loadMockupObject(std::istream& stream, double& scale, std::vector<std::complex<long double>>& vals,
                      LoadChainIndex loadChainIndex, Report report, RestoreChainIndex restoreChainIndex)
{
  const double oldScale = scale;
  std::vector<std::complex<long double>> oldVals = std::move(vals);
  try {
    loadChainIndex();
    loadMockupBody(stream, scale, vals);
    report();
  } catch (...) {
    restoreChainIndex();
    scale = oldScale;
    vals = std::move(oldVals);
    throw;
  }
}

} // namespace orvane::detail
