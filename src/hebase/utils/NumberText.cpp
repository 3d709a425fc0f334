/*
 * Names NaN and the infinities itself and leaves finite values to std::to_chars, whose shortest
 * round-trip form fits the 64-character buffer.
 */
#include "hebase/utils/NumberText.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace orvane {

std::string formatNumber(double value)
{
  if (std::isnan(value))
    return "nan";
  if (std::isinf(value))
    return value > 0 ? "inf" : "-inf";
  char buf[64];
  const std::to_chars_result r = std::to_chars(buf, buf + sizeof(buf), value);
  return std::string(buf, r.ptr);
}

} // namespace orvane
