/*
 * Writes and reads lists of names in binary, the reader bounding both count and lengths before it
 * checks the stream.
 */
#include "ai/statistic/StatisticIo.h"

#include "hebase/utils/BinIoUtils.h"

#include <stdexcept>

namespace orvane {

void StatisticIo::writeNames(std::ostream& out, const std::vector<std::string>& names)
{
  BinIoUtils::writeStringVector(out, names);
}

std::vector<std::string> StatisticIo::readNames(std::istream& in)
{
  // The stored length of a string counts its terminating zero.
  std::vector<std::string> names = BinIoUtils::readStringVector(in, MAX_NAMES, MAX_NAME_LENGTH + 1);
  // The stream's fail state is sticky, so one check after the whole list covers its earlier reads.
  checkStream(in, "StatisticIo::readNames");
  return names;
}

void StatisticIo::checkStream(const std::istream& in, const std::string& who)
{
  if (!in)
    throw std::runtime_error(who + ": truncated input");
}

} // namespace orvane
