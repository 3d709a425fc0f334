#pragma once

#include "hebase/utils/DeviceType.h"

#include <complex>
#include <ostream>
#include <string>
#include <vector>

namespace orvane {

class HeContext;

namespace detail {

/// Prints the first line of a backend ciphertext's or plaintext's debugPrint: the title
/// for the kind ("CTile" or "PTile"), then " CI=", " logscale=" and " current device="
/// items as far as the context's traits allow them, separated by ",". Does not end the
/// line. Returns the number of items printed.
int printTileHeader(std::ostream& out, const HeContext& he, const std::string& kind, const std::string& title,
                    int chainIndex, double scale, const Device& device);

/// Prints the rest of the values line and the values: " bit usage=" (with scaled
/// encoding), the "," that follows when any item was printed, " max value=" with the
/// largest magnitude (through PrintUtils::printDouble when printMaxAsDouble is set, else
/// with the stream's formatting), the end of the line, then the values and an end of line.
/// items is the count returned by printTileHeader.
void printTileValues(std::ostream& out, const HeContext& he, int items, double scale,
                     const std::vector<std::complex<double>>& vals, bool printMaxAsDouble);

} // namespace detail
} // namespace orvane
