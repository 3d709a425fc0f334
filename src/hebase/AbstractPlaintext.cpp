#include "hebase/AbstractPlaintext.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <stdexcept>
#include <vector>

#include "hebase/AbstractEncoder.h"
#include "hebase/HeContext.h"
#include "hebase/utils/OrvaneTimer.h"
#include "hebase/utils/PrintUtils.h"

namespace orvane {

AbstractPlaintext::AbstractPlaintext(const HeContext& he, bool shareContextOwnership)
    : he(&he), heOwner(shareContextOwnership ? he.getSharedOwner() : nullptr)
{
}

AbstractPlaintext::AbstractPlaintext(const AbstractPlaintext& src) = default;

AbstractPlaintext& AbstractPlaintext::operator=(const AbstractPlaintext& src) = default;

AbstractPlaintext::~AbstractPlaintext() = default;

bool AbstractPlaintext::isAllZeroes() const { throw std::runtime_error("not implemented"); }

void AbstractPlaintext::multiplyPlain(const AbstractPlaintext& other)
{
  throw std::runtime_error("not implemented yet.");
}

void AbstractPlaintext::rotate(int n) { throw std::runtime_error("not implemented yet."); }

void AbstractPlaintext::reduceChainIndex() { setChainIndex(getChainIndex() - 1); }

void AbstractPlaintext::setChainIndex(const AbstractPlaintext& other) { setChainIndex(other.getChainIndex()); }

void AbstractPlaintext::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  OrvaneTimer timer("AbstractPlaintext::debugPrint");
  const HeContext& he = getHeContext();
  const HeTraits& traits = he.getTraits();
  PrintUtils::printTitle(out, "PTile", title);
  int items = 0;
  auto separate = [&]() {
    if (items++ > 0)
      out << ",";
  };
  if (traits.getSupportsExplicitChainIndices()) {
    separate();
    out << " CI=" << getChainIndex();
  }
  if (traits.getSupportsScaledEncoding()) {
    separate();
    out << " logscale=" << std::log2(getScale());
  }
  if (traits.getSupportsGpu()) {
    separate();
    const Device dev = getCurrentDevice();
    out << " current device=" << (dev.first == DEVICE_CPU ? "CPU" : "GPU") << dev.second;
  }
  if (verbosity == VERBOSITY_LOW) {
    out << std::endl;
    return;
  }
  const std::vector<std::complex<double>> vals = he.getEncoder()->decodeComplex(*this);
  double maxVal = 0;
  for (const auto& v : vals)
    maxVal = std::max(maxVal, std::abs(v));
  if (traits.getSupportsScaledEncoding()) {
    separate();
    out << " bit usage=" << std::log2(getScale() * maxVal);
  }
  if (items > 0)
    out << ",";
  out << " max value=" << maxVal << std::endl;
  PrintUtils::printComplexArray(out, vals);
  out << std::endl;
}

} // namespace orvane
