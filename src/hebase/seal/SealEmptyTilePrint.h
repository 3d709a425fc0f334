#pragma once

#include "hebase/utils/Printable.h"

#include <ostream>
#include <string>

namespace orvane {

class HeContext;

namespace detail {

/// Prints an empty ciphertext or plaintext (kind "CTile" or "PTile") of the SEAL_CKKS
/// backend as the default tile print does, with no values: it has no level to decode or
/// decrypt at. Used at every verbosity above VERBOSITY_NONE.
void printEmptySealTile(std::ostream& out, const HeContext& he, const std::string& kind, const std::string& title,
                        Verbosity verbosity, double scale);

} // namespace detail
} // namespace orvane
