/*
 * Stores the slot values of a plaintext in one of three forms, and signs, compares, prints and
 * serializes them. The field type decides which of the two vectors holds the values, so the
 * methods that read them branch on it. Compression goes one way, from complex to real and then, if
 * the flag is set and the pattern fits, to the packed form. Printing expands packed values again,
 * while signatures, comparison and saving work on the values as stored.
 */
#include "circuit/values/LeveledRawValues.h"

#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/InternalFlags.h"
#include "hebase/utils/OrvaneTimer.h"
#include "hebase/utils/PrintUtils.h"

#include <bit>
#include <stdexcept>

namespace orvane::circuit {

namespace {

// The modulus of the signature hash: a 60-bit prime (hexadecimal 0D25479A78E6A9D7).
constexpr uint64_t RAW_VALUES_HASH_PRIME = 947242025410275799ULL;
// Both vector overloads of getSignature start from this value; changing it changes every
// signature.
constexpr uint64_t RAW_VALUES_HASH_START = 17;

// Values of one packed block: a sequence repeated NUM_UNPACKED_VALUES / NUM_SEQUENCES / SEQ_SIZE times.
constexpr int RAW_VALUES_BLOCK_SIZE = LeveledRawValues::NUM_UNPACKED_VALUES / LeveledRawValues::NUM_SEQUENCES;
// The packing arithmetic relies on 32768 / 64 = 512 values per block, which is 64 repeats of 8.
static_assert(RAW_VALUES_BLOCK_SIZE == 512);

// Registers the loader of saved raw values (no context) while the library loads.
const bool leveledRawValuesLoaderRegistered = Saveable::internalRegisterSaveableNoContext(
    "LeveledRawValues", [](const SaveableHeader& header, std::istream& stream) -> std::shared_ptr<Saveable> {
      auto res = std::make_shared<LeveledRawValues>();
      // The header has already been consumed from the stream, so only the body is read into the
      // new object.
      res->loadAfterLoadingHeader(stream, header);
      return res;
    });

} // namespace

LeveledRawValues::LeveledRawValues(const std::vector<std::complex<double>>& vals, int ciVal)
{
  OrvaneTimer timer("LeveledRawValues::LeveledRawValues");
  complexVals = vals;
  ci = ciVal;
}

LeveledRawValues::~LeveledRawValues() = default;

void LeveledRawValues::compress()
{
  // All values are checked before anything is changed, so a single non-zero imaginary part leaves
  // the object complex. An imaginary part of -0.0 compares equal to 0.0 and passes.
  for (const std::complex<double>& v : complexVals)
    if (!(v.imag() == 0.0))
      return;
  // The real parts are appended, so doubleVals must be empty on entry.
  doubleVals.reserve(doubleVals.size() + complexVals.size());
  for (const std::complex<double>& v : complexVals)
    doubleVals.push_back(v.real());
  // Swapping with an empty temporary releases the memory, which clear() would not have to do.
  std::vector<std::complex<double>>().swap(complexVals);
  // Set before packing is tried, because pack8dup64 changes the type only when it succeeds.
  type = TYPE_REAL;
  if (orvaneInternalFlags().leveledRawValuesSimpleDupCompression)
    pack8dup64();
}

void LeveledRawValues::pack8dup64()
{
  OrvaneTimer timer("LeveledRawValues::pack8dup64");
  if (doubleVals.size() != static_cast<size_t>(NUM_UNPACKED_VALUES))
    return;
  std::vector<double> packed;
  packed.reserve(NUM_SEQUENCES * SEQ_SIZE);
  for (int b = 0; b < NUM_SEQUENCES; ++b) {
    const double* block = doubleVals.data() + b * RAW_VALUES_BLOCK_SIZE;
    // Comparing each value with the one 8 places on makes 504 comparisons per block and proves
    // that all 64 groups equal the first. A NaN differs from itself and prevents packing.
    for (int j = 0; j + SEQ_SIZE < RAW_VALUES_BLOCK_SIZE; ++j)
      if (!(block[j + SEQ_SIZE] == block[j]))
        return;
    packed.insert(packed.end(), block, block + SEQ_SIZE);
  }
  // Reached only after every block has passed; the early returns above leave values and type
  // untouched.
  doubleVals = std::move(packed);
  type = TYPE_REAL_8DUP64;
}

// Slot i comes from packed position (i / 512) * 8 + i % 8. Slot 1035, for example, lies in block 2
// at offset 3 of the pattern, which is packed value 19.
std::vector<double> LeveledRawValues::unpack8dup64() const
{
  OrvaneTimer timer("LeveledRawValues::unpack8dup64");
  always_assert(doubleVals.size() == NUM_SEQUENCES * SEQ_SIZE);
  std::vector<double> res;
  res.reserve(NUM_UNPACKED_VALUES);
  for (int a = 0; a < NUM_SEQUENCES; ++a) {
    const double* seq = doubleVals.data() + a * SEQ_SIZE;
    for (int c = 0; c < RAW_VALUES_BLOCK_SIZE / SEQ_SIZE; ++c)
      res.insert(res.end(), seq, seq + SEQ_SIZE);
  }
  always_assert(res.size() == 32768);
  return res;
}

void LeveledRawValues::updateHash(uint64_t& hash, double val)
{
  // The unsigned product may wrap modulo 2^64 before the remainder is taken. Signatures depend on
  // that, so wider arithmetic would give other results.
  const uint64_t t = (13 * hash) % RAW_VALUES_HASH_PRIME;
  const uint64_t r = (t + std::bit_cast<uint64_t>(val)) % RAW_VALUES_HASH_PRIME;
  // The conversion to double rounds remainders above 2^53, and the next step continues from the
  // bits of that double, not from the integer.
  hash = r == 0 ? 0 : std::bit_cast<uint64_t>(static_cast<double>(r));
}

uint64_t LeveledRawValues::getSignature(const std::vector<double>& vals)
{
  uint64_t hash = RAW_VALUES_HASH_START;
  // Hashing the length first separates an empty vector from one holding a single 0.0. For an empty
  // vector the step gives 13 * 17 + 0 = 221, and the signature is the bit pattern of 221.0.
  updateHash(hash, static_cast<double>(vals.size()));
  for (double v : vals)
    updateHash(hash, v);
  return hash;
}

uint64_t LeveledRawValues::getSignature(const std::vector<std::complex<double>>& vals)
{
  uint64_t hash = RAW_VALUES_HASH_START;
  updateHash(hash, static_cast<double>(vals.size()));
  for (const std::complex<double>& v : vals) {
    updateHash(hash, v.real());
    updateHash(hash, v.imag());
  }
  return hash;
}

uint64_t LeveledRawValues::getSignature() const
{
  // The stored form is hashed, so the same slot values generally get another signature once
  // compress has changed their form.
  uint64_t hash = type != TYPE_COMPLEX ? getSignature(doubleVals) : getSignature(complexVals);
  updateHash(hash, static_cast<double>(ci));
  return hash;
}

bool LeveledRawValues::equals(const LeveledRawValues& other) const
{
  if (ci != other.ci)
    return false;
  // Vector == compares element by element with ==, so NaN never matches.
  if (type != TYPE_COMPLEX)
    return doubleVals == other.doubleVals;
  return complexVals == other.complexVals;
}

void LeveledRawValues::print(std::ostream& out) const
{
  // Saved because std::dec alters the stream's flags; they are restored at the end.
  const std::ios_base::fmtflags flags = out.flags();
  out.precision(19);
  out << std::dec << " CI=" << ci << " (";
  const char* sep = "";
  // Reals are written as complex numbers with a zero imaginary part, so the text has one format
  // for all three types.
  auto writeReal = [&](double v) {
    out << sep << std::complex<double>(v, 0.0);
    sep = ", ";
  };
  if (type == TYPE_COMPLEX) {
    for (const std::complex<double>& v : complexVals) {
      out << sep << v;
      sep = ", ";
    }
  } else if (type == TYPE_REAL_8DUP64) {
    for (double v : unpack8dup64())
      writeReal(v);
  } else {
    for (double v : doubleVals)
      writeReal(v);
  }
  out << ")";
  out.flags(flags);
}

void LeveledRawValues::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  if (!title.empty())
    out << title << " ";
  // The counts are those of the stored vectors, so a packed object reports 512 doubles.
  out << "LeveledRawValues: ci=" << ci << " type=" << type << " numVals=" << complexVals.size() << " complex, "
      << doubleVals.size() << " doubles." << std::endl;
  out << "complexArray=";
  printVectorAbbreviated(out, complexVals);
  out << std::endl << "doubleArray=";
  printVectorAbbreviated(out, doubleVals);
  out << std::endl;
}

void LeveledRawValues::saveImpl(std::ostream& stream) const
{
  // The type goes first because loadImpl needs it to know which kind of vector follows. The order
  // of type, values and chain index must match there.
  BinIoUtils::writeInt32(stream, type);
  if (type != TYPE_COMPLEX)
    BinIoUtils::writeDoubleVector(stream, doubleVals);
  else
    BinIoUtils::writeComplexVector(stream, complexVals);
  BinIoUtils::writeInt32(stream, ci);
}

void LeveledRawValues::loadImpl(std::istream& stream)
{
  LeveledRawValues loaded;
  loaded.type = BinIoUtils::readInt32(stream);
  if (loaded.type != TYPE_COMPLEX && loaded.type != TYPE_REAL && loaded.type != TYPE_REAL_8DUP64)
    throw std::runtime_error("Unknown raw values type " + std::to_string(loaded.type));
  if (loaded.type != TYPE_COMPLEX)
    loaded.doubleVals = BinIoUtils::readDoubleVector(stream, MAX_LOADED_VALUES);
  else
    loaded.complexVals = BinIoUtils::readComplexVector(stream, MAX_LOADED_VALUES);
  // Without this check a packed object of the wrong size would load and fail only later, in
  // unpack8dup64.
  if (loaded.type == TYPE_REAL_8DUP64 && loaded.doubleVals.size() != static_cast<size_t>(NUM_SEQUENCES * SEQ_SIZE))
    throw std::runtime_error("Packed raw values hold " + std::to_string(loaded.doubleVals.size()) +
                             " values instead of " + std::to_string(NUM_SEQUENCES * SEQ_SIZE));
  loaded.ci = BinIoUtils::readInt32(stream);
  // All reads and checks are done by now, and the remaining assignments and vector moves do not
  // throw.
  type = loaded.type;
  complexVals = std::move(loaded.complexVals);
  doubleVals = std::move(loaded.doubleVals);
  ci = loaded.ci;
}

} // namespace orvane::circuit
