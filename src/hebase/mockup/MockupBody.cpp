/*
 * Writes and reads the scale and complex values of a mockup object in one fixed field order, which
 * both functions must share.
 */
#include "hebase/mockup/MockupBody.h"

#include "hebase/utils/BinIoUtils.h"

namespace orvane::detail {

namespace {

// Largest number of values a saved mockup object may hold.
constexpr std::size_t MAX_LOADED_VALUES = 100000;

} // namespace

void saveMockupBody(std::ostream& stream, double scale, const std::vector<std::complex<long double>>& vals)
{
  BinIoUtils::writeDouble(stream, scale);
  BinIoUtils::writeUint64(stream, vals.size());
  for (const auto& v : vals) {
    BinIoUtils::writeLongDouble(stream, v.real());
    BinIoUtils::writeLongDouble(stream, v.imag());
  }
}

void loadMockupBody(std::istream& stream, double& scale, std::vector<std::complex<long double>>& vals)
{
  const double newScale = BinIoUtils::readDouble(stream);
  // The count is bounded before it sizes the vector, so a corrupt count cannot request a huge
  // allocation.
  const std::size_t n = BinIoUtils::readSizeTChecked(stream, MAX_LOADED_VALUES);
  std::vector<std::complex<long double>> newVals(n);
  for (auto& v : newVals) {
    const long double re = BinIoUtils::readLongDouble(stream);
    const long double im = BinIoUtils::readLongDouble(stream);
    v = {re, im};
  }
  // Reached only after every read has returned; a throw above leaves the caller's scale and values
  // as they were.
  scale = newScale;
  vals = std::move(newVals);
}

} // namespace orvane::detail
