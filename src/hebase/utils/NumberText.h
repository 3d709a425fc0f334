#pragma once

#include <string>

namespace orvane {

/// formatNumber writes a number as a user wrote it: the shortest text that reads back to the same
/// double (5, 0.1, 1e+300), "nan", "inf" or "-inf"; never the six fixed decimals of
/// std::to_string. For echoing a user's value in a message.
std::string formatNumber(double value);

} // namespace orvane
