/*
 * Keeps the shared settings of a record linkage and derives the MinHash coefficients from the
 * banding numbers, with a generator seeded afresh on each call, so equal banding gives equal
 * coefficients. Each object owns its OpenSSL group: constructors create or duplicate one, copy
 * assignment replaces it, move assignment swaps it and the destructor frees it. save and load use
 * the same order of values, and load fills locals first and touches the members only after its
 * stream checks have passed.
 */
#include "er/config/RecordLinkageConfig.h"

#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"

#include <algorithm>
#include <bit>
#include <istream>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <ostream>
#include <random>
#include <stdexcept>
#include <utility>

namespace orvane::er {

namespace {

// CoefficientDraws draws the MinHash coefficients from minstd_rand seeded with 7, by a rule of
// our own so that every build derives the same values: an output x of the generator
// (1 <= x <= 2^31 - 2) gives 30 uniform bits x - 1 when x - 1 < 2^30 and is skipped otherwise;
// a value in [lo, hi] is lo plus the low bit_width(hi - lo) bits of the concatenation (most
// significant first) of ceil(width / 30) such words, drawn again while it exceeds hi - lo.
class CoefficientDraws
{
public:
  // Both ends are included, and lo must not exceed hi, or the span would wrap round. When they are
  // equal the width is 0, so lo comes back without using up a generator output.
  uint64_t uniform(uint64_t lo, uint64_t hi)
  {
    const uint64_t span = hi - lo;
    const int width = std::bit_width(span);
    // A 64-bit shift by 64 is undefined in C++, so the full width gets its mask separately.
    const uint64_t mask = width == 64 ? ~uint64_t(0) : (uint64_t(1) << width) - 1;
    for (;;) {
      uint64_t r = 0;
      // A width of 61 takes three words, 90 bits in all. The oldest 26 fall off the top of r,
      // which is harmless because the mask keeps only the low 61.
      for (int got = 0; got < width; got += 30)
        r = (r << 30) | word30();
      r &= mask;
      if (r <= span)
        return lo + r;
    }
  }

private:
  uint64_t word30()
  {
    for (;;) {
      // Generator outputs start at 1, so the subtraction cannot wrap. Slightly more than half of
      // the outputs pass the test below, and skipping the rest keeps the 30-bit values equally
      // likely.
      const uint64_t u = gen() - 1;
      if (u < (uint64_t(1) << 30))
        return u;
    }
  }

  std::minstd_rand gen{7};
};

EC_GROUP* newP256Group()
{
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  if (group == nullptr)
    throw std::runtime_error("RecordLinkageConfig: cannot create the elliptic-curve group");
  return group;
}

// The caller owns the returned copy and must release it with EC_GROUP_free.
EC_GROUP* dupGroup(const EC_GROUP* group)
{
  EC_GROUP* res = EC_GROUP_dup(group);
  if (res == nullptr)
    throw std::runtime_error("RecordLinkageConfig: cannot copy the elliptic-curve group");
  return res;
}

// A failed read leaves the stream in a failed state, so one call covers all the reads made before
// it.
void checkConfigStream(const std::istream& in)
{
  if (!in)
    throw std::runtime_error("RecordLinkageConfig.load: truncated input");
}

} // namespace

RecordLinkageConfig::RecordLinkageConfig() : ecGroup(newP256Group()) {}

// The group is duplicated because each destructor frees its own pointer; a shared one would be
// freed twice.
RecordLinkageConfig::RecordLinkageConfig(const RecordLinkageConfig& other)
    : SaveableBasic(other), verbosity(other.verbosity), fieldsNames(other.fieldsNames),
      titleOfNameField(other.titleOfNameField), ecGroup(dupGroup(other.ecGroup)), numBands(other.numBands),
      sizeBands(other.sizeBands), minHashA(other.minHashA), minHashB(other.minHashB)
{}

RecordLinkageConfig& RecordLinkageConfig::operator=(const RecordLinkageConfig& other)
{
  if (this == &other)
    return *this;
  // The copy is made before the old group is freed: if duplication throws, this object still holds
  // a usable group.
  EC_GROUP* group = dupGroup(other.ecGroup);
  EC_GROUP_free(ecGroup);
  ecGroup = group;
  verbosity = other.verbosity;
  fieldsNames = other.fieldsNames;
  titleOfNameField = other.titleOfNameField;
  numBands = other.numBands;
  sizeBands = other.sizeBands;
  minHashA = other.minHashA;
  minHashB = other.minHashB;
  return *this;
}

// Swapping passes this object's old group to other, whose destructor then frees it. Nothing is
// allocated, which lets the operator be noexcept.
RecordLinkageConfig& RecordLinkageConfig::operator=(RecordLinkageConfig&& other) noexcept
{
  std::swap(verbosity, other.verbosity);
  std::swap(fieldsNames, other.fieldsNames);
  std::swap(titleOfNameField, other.titleOfNameField);
  std::swap(ecGroup, other.ecGroup);
  std::swap(numBands, other.numBands);
  std::swap(sizeBands, other.sizeBands);
  std::swap(minHashA, other.minHashA);
  std::swap(minHashB, other.minHashB);
  return *this;
}

RecordLinkageConfig::~RecordLinkageConfig() { EC_GROUP_free(ecGroup); }

void RecordLinkageConfig::setRecordsFields(const std::vector<std::string>& names, const std::string& nameField)
{
  if (names.empty())
    throw std::runtime_error("set_records_fields: fields_names is an empty list; give the names of the "
                             "records' fields");
  fieldsNames = names;
  if (std::find(fieldsNames.begin(), fieldsNames.end(), nameField) == fieldsNames.end())
    throw std::runtime_error("set_records_fields: name_field_name '" + nameField + "' is not one of the " +
                             std::to_string(names.size()) + " field names given; give one of them as the name field");
  titleOfNameField = nameField;
}

void RecordLinkageConfig::setNumBandsAndSizeBands(int bands, int size)
{
  if (bands < 1)
    throw std::invalid_argument("set_num_bands_and_size_bands: num_bands is " + std::to_string(bands) +
                                "; give 1 band or more");
  if (size < 1)
    throw std::invalid_argument("set_num_bands_and_size_bands: size_bands is " + std::to_string(size) +
                                "; give 1 hash per band or more");
  // The product is taken in 64 bits because two ints can overflow 32: 65536 x 65536 is 2^32, which
  // would wrap to 0 and slip past the limit. The largest product accepted is 2^20, for example
  // 1024 bands of 1024 hashes.
  const int64_t permutations = int64_t(bands) * int64_t(size);
  if (permutations > MAX_PERMUTATIONS)
    throw std::invalid_argument("set_num_bands_and_size_bands: num_bands " + std::to_string(bands) +
                                " times size_bands " + std::to_string(size) + " is " + std::to_string(permutations) +
                                " hash functions, more than the " + std::to_string(MAX_PERMUTATIONS) +
                                " allowed; give fewer bands or fewer hashes per band");
  constexpr uint64_t mersenne61 = (uint64_t(1) << 61) - 1;
  std::vector<uint64_t> a;
  std::vector<uint64_t> b;
  if (permutations > 0) {
    a.reserve(std::size_t(permutations));
    b.reserve(std::size_t(permutations));
  }
  CoefficientDraws draws;
  // Both lists draw from one generator in turn, a then b for each permutation. Drawing all of a
  // first would give other coefficients for the same banding, and parties must agree on them.
  for (int64_t i = 0; i < permutations; ++i) {
    a.push_back(draws.uniform(1, mersenne61));
    b.push_back(draws.uniform(0, mersenne61));
  }
  // Members change only here, after the checks and allocations, so an exception earlier leaves the
  // old banding and its coefficients together.
  numBands = bands;
  sizeBands = size;
  minHashA = std::move(a);
  minHashB = std::move(b);
}

// Both banding numbers start at -1, so a new object is not ready until they are set or loaded. The
// name field and the coefficient lists are not looked at.
bool RecordLinkageConfig::isFullyInitialized() const { return !fieldsNames.empty() && numBands > 0 && sizeBands > 0; }

void RecordLinkageConfig::debugPrint(const std::string& title, Verbosity v, std::ostream& out) const
{
  if (v == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "RecordLinkageConfig", title);
  out << std::endl;
  out << "number of bands: " << numBands << std::endl;
  out << "hashes per band: " << sizeBands << std::endl;
}

std::streamoff RecordLinkageConfig::save(std::ostream& stream) const
{
  const std::streamoff start = stream.tellp();
  BinIoUtils::writeStringVector(stream, fieldsNames);
  BinIoUtils::writeString(stream, titleOfNameField);
  BinIoUtils::writeInt32(stream, numBands);
  BinIoUtils::writeInt32(stream, sizeBands);
  BinIoUtils::writeUint64Vector(stream, minHashA);
  BinIoUtils::writeUint64Vector(stream, minHashB);
  return std::streamoff(stream.tellp()) - start;
}

std::streamoff RecordLinkageConfig::load(std::istream& stream)
{
  const std::streamoff start = stream.tellg();
  std::vector<std::string> names = BinIoUtils::readStringVector(stream, MAX_FIELDS, MAX_NAME_LENGTH);
  std::string nameField = BinIoUtils::readString(stream, MAX_NAME_LENGTH);
  const int32_t bands = BinIoUtils::readInt32(stream);
  const int32_t size = BinIoUtils::readInt32(stream);
  // The stream is checked before the coefficient lists are read, so a body cut off in its first
  // part is refused here.
  checkConfigStream(stream);
  std::vector<uint64_t> a = BinIoUtils::readUint64Vector(stream, int(MAX_PERMUTATIONS));
  std::vector<uint64_t> b = BinIoUtils::readUint64Vector(stream, int(MAX_PERMUTATIONS));
  checkConfigStream(stream);

  // The group and the verbosity are not in the body and keep their present values.
  fieldsNames = std::move(names);
  titleOfNameField = std::move(nameField);
  numBands = bands;
  sizeBands = size;
  minHashA = std::move(a);
  minHashB = std::move(b);
  return std::streamoff(stream.tellg()) - start;
}

bool operator==(const RecordLinkageConfig& a, const RecordLinkageConfig& b)
{
  if (a.fieldsNames != b.fieldsNames || a.titleOfNameField != b.titleOfNameField)
    return false;
  // EC_GROUP_cmp gives 0 for equal groups, 1 for different ones and -1 for an error, so the error
  // must be told apart before the result is read as a plain difference.
  const int cmp = EC_GROUP_cmp(a.ecGroup, b.ecGroup, nullptr);
  if (cmp == -1)
    throw std::runtime_error("RecordLinkageConfig.is_equal: Unexpected error while checking EC group equality");
  if (cmp != 0)
    return false;
  return a.numBands == b.numBands && a.sizeBands == b.sizeBands && a.minHashA == b.minHashA && a.minHashB == b.minHashB;
}

} // namespace orvane::er
