#pragma once

#include "er/config/RecordLinkageConfig.h"
#include "hebase/utils/BinIoUtils.h"

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::er::test {

/// A fully initialized configuration: fields first, last, city (name field first) and the given banding.
inline RecordLinkageConfig makeErConfig(int numBands = 2, int sizeBands = 3)
{
  RecordLinkageConfig config;
  config.setRecordsFields({"first", "last", "city"}, "first");
  config.setNumBandsAndSizeBands(numBands, sizeBands);
  return config;
}

/// A configuration body written field by field, so that tests can state any counts and values.
struct ConfigBody
{
  std::vector<std::string> names = {"first", "last", "city"};
  std::string nameField = "first";
  int32_t numBands = 1;
  int32_t sizeBands = 1;
  std::vector<uint64_t> a = {1};
  std::vector<uint64_t> b = {0};

  void write(std::ostream& out) const
  {
    BinIoUtils::writeStringVector(out, names);
    BinIoUtils::writeString(out, nameField);
    BinIoUtils::writeInt32(out, numBands);
    BinIoUtils::writeInt32(out, sizeBands);
    BinIoUtils::writeUint64Vector(out, a);
    BinIoUtils::writeUint64Vector(out, b);
  }
  std::string bytes() const
  {
    std::ostringstream out;
    write(out);
    return out.str();
  }
};

/// Loads a configuration from a body.
inline RecordLinkageConfig loadErConfig(const ConfigBody& body)
{
  RecordLinkageConfig config;
  std::istringstream in(body.bytes());
  config.load(in);
  return config;
}

} // namespace orvane::er::test
