/*
 * Checks and stores the settings of one similarity group and gives the group its binary form.
 * setWeight tests the value before storing it, and load reads the parts in the order in which save
 * writes them.
 */
#include "er/config/FieldsConfig.h"

#include "er/config/RecordLinkageConfig.h"
#include "hebase/utils/BinIoUtils.h"

#include <istream>
#include <ostream>
#include <stdexcept>
#include <vector>

namespace orvane::er {

void FieldsConfig::setWeight(int w)
{
  if (!isValidWeight(w))
    throw std::runtime_error("weight must be between 1 and 9: the shingles weight given is " + std::to_string(w) +
                             "; give shingles_weight from 1 to 9");
  weight = w;
}

void FieldsConfig::save(std::ostream& out) const
{
  BinIoUtils::writeInt32(out, weight);
  BinIoUtils::writeInt32(out, shinglesSize);
  BinIoUtils::writeInt32(out, static_cast<int32_t>(fields.size()));
  for (const std::string& f : fields)
    BinIoUtils::writeString(out, f);
}

void FieldsConfig::load(std::istream& in)
{
  FieldsConfig res;
  res.weight = BinIoUtils::readInt32(in);
  res.shinglesSize = BinIoUtils::readInt32(in);
  const std::vector<std::string> names =
      BinIoUtils::readStringVector(in, MAX_FIELDS, RecordLinkageConfig::MAX_NAME_LENGTH);
  if (!in)
    throw std::runtime_error("Truncated input");
  // Names pass through a set, so repeated or unsorted names in a body do no harm: b, a, a loads as
  // a, b.
  res.fields.insert(names.begin(), names.end());
  *this = std::move(res);
}

} // namespace orvane::er
