/*
 * Turns values into bytes and back by copying their memory. Fixed-size values pass through
 * writeRaw and readRaw, and numeric vectors through writeRawVector and readRawVector, down to the
 * two byte hooks, where readEndiannessSafe turns a short read into an error. The bytes carry no
 * type or name, so a reader must make the matching calls in the order of the writer's. Counts and
 * lengths come first and are checked before they size anything.
 */
#include "hebase/utils/BinIoUtils.h"

#include <algorithm>
#include <bit>
#include <stdexcept>

namespace orvane {

static_assert(std::endian::native == std::endian::little,
              "binary bodies are little-endian; a big-endian host needs byte swaps in the hooks");

namespace {

// Bytes read or allocated at once for a large string or vector, so that a corrupt
// count fails at the end of the data instead of allocating up front.
constexpr std::size_t CHUNK_BYTES = std::size_t(1) << 20;

[[noreturn]] void throwTruncated()
{
  throw std::runtime_error("Input stream is corrupt. Unexpected end of stream: the saved data is truncated or damaged; "
                           "give an undamaged copy.");
}

// T must be a plain value without pointers or padding, since its memory is the saved form.
template <class T>
std::ostream& writeRaw(std::ostream& out, const T& val)
{
  return BinIoUtils::writeEndiannessSafe(out, &val, sizeof(T));
}

template <class T>
T readRaw(std::istream& in)
{
  T val{};
  BinIoUtils::readEndiannessSafe(in, &val, sizeof(T));
  return val;
}

template <class T>
std::ostream& writeRawVector(std::ostream& out, const std::vector<T>& vals)
{
  // The count is written even for an empty vector, because the reader expects it first.
  BinIoUtils::writeInt32(out, static_cast<int32_t>(vals.size()));
  // data() of an empty vector may be null, so the hook is not called for it.
  if (!vals.empty())
    BinIoUtils::writeEndiannessSafe(out, vals.data(), vals.size() * sizeof(T));
  return out;
}

template <class T>
std::vector<T> readRawVector(std::istream& in, int maxCount)
{
  // The lower bound 0 refuses a negative count, which would otherwise turn into a huge size_t.
  const std::size_t count = BinIoUtils::readInt32Checked(in, 0, maxCount);
  std::vector<T> res;
  // Up to 1 MiB is taken in one read: for doubles, that is a count of at most 131072.
  if (count * sizeof(T) <= CHUNK_BYTES) {
    res.resize(count);
    if (count > 0)
      BinIoUtils::readEndiannessSafe(in, res.data(), count * sizeof(T));
    return res;
  }
  // Counted in whole elements, so no element is split between two reads: 131072 doubles or 65536
  // complex values.
  const std::size_t chunk = CHUNK_BYTES / sizeof(T);
  // The vector grows only after the previous chunk has arrived. A count of 300000 doubles is read
  // as 131072, 131072 and 37856.
  while (res.size() < count) {
    const std::size_t done = res.size();
    const std::size_t n = std::min(chunk, count - done);
    res.resize(done + n);
    BinIoUtils::readEndiannessSafe(in, res.data() + done, n * sizeof(T));
  }
  return res;
}

} // namespace

std::ostream& BinIoUtils::writeEndiannessSafe(std::ostream& out, const void* bytes, std::size_t count)
{
  return out.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(count));
}

std::istream& BinIoUtils::readEndiannessSafe(std::istream& in, void* bytes, std::size_t count)
{
  // A short read is detected from gcount below, so the caller gets an error and not a partly
  // filled value.
  in.read(static_cast<char*>(bytes), static_cast<std::streamsize>(count));
  // A stream with exceptions enabled has already thrown its own failure here.
  if (static_cast<std::size_t>(in.gcount()) != count)
    throwTruncated();
  return in;
}

std::ostream& BinIoUtils::writeBool(std::ostream& out, bool val)
{
  const uint8_t b = val ? 1 : 0;
  return writeRaw(out, b);
}

// Takes any nonzero byte as true, unlike readFlag, which refuses values above 1.
bool BinIoUtils::readBool(std::istream& in) { return readRaw<uint8_t>(in) != 0; }

bool BinIoUtils::readFlag(std::istream& in)
{
  const uint8_t b = readRaw<uint8_t>(in);
  if (b > 1)
    throw std::runtime_error("Input stream is corrupt. A flag holds the byte " + std::to_string(b) +
                             " where a saved flag is 0 or 1. The saved data is damaged: give an undamaged copy.");
  return b == 1;
}

std::ostream& BinIoUtils::writeInt16(std::ostream& out, int16_t val) { return writeRaw(out, val); }
int16_t BinIoUtils::readInt16(std::istream& in) { return readRaw<int16_t>(in); }
std::ostream& BinIoUtils::writeInt32(std::ostream& out, int32_t val) { return writeRaw(out, val); }
int32_t BinIoUtils::readInt32(std::istream& in) { return readRaw<int32_t>(in); }
std::ostream& BinIoUtils::writeDimInt(std::ostream& out, int val) { return writeInt32(out, val); }
int BinIoUtils::readDimInt(std::istream& in) { return readInt32(in); }
std::ostream& BinIoUtils::writeUint32(std::ostream& out, uint32_t val) { return writeRaw(out, val); }
uint32_t BinIoUtils::readUint32(std::istream& in) { return readRaw<uint32_t>(in); }
std::ostream& BinIoUtils::writeResultType(std::ostream& out, uint32_t val) { return writeUint32(out, val); }
uint32_t BinIoUtils::readResultType(std::istream& in) { return readUint32(in); }
std::ostream& BinIoUtils::writeInt64(std::ostream& out, int64_t val) { return writeRaw(out, val); }
int64_t BinIoUtils::readInt64(std::istream& in) { return readRaw<int64_t>(in); }
std::ostream& BinIoUtils::writeUint64(std::ostream& out, uint64_t val) { return writeRaw(out, val); }
uint64_t BinIoUtils::readUint64(std::istream& in) { return readRaw<uint64_t>(in); }

// Stored as 8 bytes whatever the width of size_t on the host.
std::ostream& BinIoUtils::writeSizeT(std::ostream& out, std::size_t val)
{
  return writeUint64(out, static_cast<uint64_t>(val));
}

std::size_t BinIoUtils::readSizeT(std::istream& in) { return static_cast<std::size_t>(readUint64(in)); }
std::ostream& BinIoUtils::writeDouble(std::ostream& out, double val) { return writeRaw(out, val); }
double BinIoUtils::readDouble(std::istream& in) { return readRaw<double>(in); }

// Precision beyond a double is lost here, so readLongDouble returns the rounded value.
std::ostream& BinIoUtils::writeLongDouble(std::ostream& out, long double val)
{
  return writeDouble(out, static_cast<double>(val));
}

long double BinIoUtils::readLongDouble(std::istream& in) { return readDouble(in); }

std::ostream& BinIoUtils::writeComplex(std::ostream& out, const std::complex<double>& val)
{
  writeDouble(out, val.real());
  return writeDouble(out, val.imag());
}

std::complex<double> BinIoUtils::readComplex(std::istream& in)
{
  // Separate statements fix the order of the two reads to the one writeComplex used.
  const double re = readDouble(in);
  const double im = readDouble(in);
  return {re, im};
}

std::ostream& BinIoUtils::writeOptionalDimInt(std::ostream& out, const std::optional<int>& val)
{
  // An absent value takes one byte in all, a present one five.
  writeBool(out, val.has_value());
  if (val)
    writeDimInt(out, *val);
  return out;
}

std::optional<int> BinIoUtils::readOptionalDimInt(std::istream& in)
{
  // readFlag and not readBool: a damaged presence byte is refused here instead of being taken as
  // "present", which would consume four bytes that belong to the next field.
  if (!readFlag(in))
    return std::nullopt;
  return readDimInt(in);
}

std::ostream& BinIoUtils::writeString(std::ostream& out, const std::string& val)
{
  // The length counts the zero byte: "abc" is stored as 4, three characters and a zero, 8 bytes in
  // all. An empty string is stored as length 1 and the zero byte.
  writeInt32(out, static_cast<int32_t>(val.size() + 1));
  out.write(val.data(), static_cast<std::streamsize>(val.size()));
  const char zero = 0;
  return out.write(&zero, 1);
}

std::string BinIoUtils::readString(std::istream& in, int64_t maxLen)
{
  if (maxLen == -1)
    maxLen = MAX_STRING_LENGTH;
  // Compared as unsigned, so one test also catches negative limits: -2 becomes 2^64 - 2, far above
  // the maximum. The -1 case must be replaced before this.
  if (static_cast<uint64_t>(maxLen) > static_cast<uint64_t>(MAX_STRING_LENGTH))
    throw std::runtime_error("Internal error. Maximum length too large");

  const int32_t len = readInt32(in);
  // A 32-bit length cannot reach MAX_STRING_LENGTH, so under the default limit only a negative
  // length is refused here.
  if (len > maxLen || len < 0)
    throw std::runtime_error("Input stream is corrupt. A text field claims " + std::to_string(len) +
                             " bytes where the expected maximum at current position is " + std::to_string(maxLen) +
                             ". The saved data is damaged: give an undamaged copy.");
  // Length 0 has no zero byte to check, and back() below needs at least one character. It reads as
  // an empty string, as length 1 does.
  if (len == 0)
    return {};

  std::string res;
  const std::size_t total = static_cast<std::size_t>(len);
  // Grows by at most 1 MiB per read, so a false length fails where the data ends, before the full
  // size is allocated.
  while (res.size() < total) {
    const std::size_t done = res.size();
    const std::size_t n = std::min(CHUNK_BYTES, total - done);
    res.resize(done + n);
    readEndiannessSafe(in, res.data() + done, n);
  }
  // Only the last byte is tested, so zero characters inside the text are kept.
  if (res.back() != '\0')
    throw std::runtime_error("Input stream is corrupt. A text field does not end where its length says. The saved "
                             "data is damaged: give an undamaged copy.");
  // The zero byte belongs to the saved form and not to the text: a stored length of 4 gives 3
  // characters.
  res.pop_back();
  return res;
}

std::ostream& BinIoUtils::writeDoubleVector(std::ostream& out, const std::vector<double>& vals)
{
  return writeRawVector(out, vals);
}

std::vector<double> BinIoUtils::readDoubleVector(std::istream& in, int maxCount)
{
  return readRawVector<double>(in, maxCount);
}

std::ostream& BinIoUtils::writeComplexVector(std::ostream& out, const std::vector<std::complex<double>>& vals)
{
  // std::complex<double> is laid out as {real, imaginary}.
  return writeRawVector(out, vals);
}

std::vector<std::complex<double>> BinIoUtils::readComplexVector(std::istream& in, int maxCount)
{
  return readRawVector<std::complex<double>>(in, maxCount);
}

std::ostream& BinIoUtils::writeInt32Vector(std::ostream& out, const std::vector<int32_t>& vals)
{
  return writeRawVector(out, vals);
}

std::vector<int32_t> BinIoUtils::readInt32Vector(std::istream& in, int maxCount)
{
  return readRawVector<int32_t>(in, maxCount);
}

std::ostream& BinIoUtils::writeDimIntVector(std::ostream& out, const std::vector<int>& vals)
{
  return writeRawVector(out, vals);
}

std::vector<int> BinIoUtils::readDimIntVector(std::istream& in, int maxCount)
{
  return readRawVector<int>(in, maxCount);
}

std::ostream& BinIoUtils::writeUint64Vector(std::ostream& out, const std::vector<uint64_t>& vals)
{
  return writeRawVector(out, vals);
}

std::vector<uint64_t> BinIoUtils::readUint64Vector(std::istream& in, int maxCount)
{
  return readRawVector<uint64_t>(in, maxCount);
}

std::ostream& BinIoUtils::writeStringVector(std::ostream& out, const std::vector<std::string>& vals)
{
  // Strings vary in size, so each follows the count with its own length instead of the whole being
  // copied as one block.
  writeInt32(out, static_cast<int32_t>(vals.size()));
  for (const std::string& s : vals)
    writeString(out, s);
  return out;
}

std::vector<std::string> BinIoUtils::readStringVector(std::istream& in, int64_t maxCount, int64_t maxLen)
{
  constexpr int64_t limit = int64_t(1) << 31;
  if (maxCount <= 0 || maxLen <= 0)
    throw std::runtime_error("Internal error. Maximum number of elements and element length must be positive");
  // Must come before the product below: with both limits under 2^31 it stays under 2^62 and cannot
  // overflow int64_t.
  if (maxCount >= limit || maxLen >= limit)
    throw std::runtime_error("Internal error. Maximum number of elements and/or element length too large");
  // Bounds the total of all strings: 1000000 strings of 10000 bytes pass, the same number of 20000
  // bytes is refused.
  if (maxCount * maxLen > MAX_STRING_LENGTH)
    throw std::runtime_error("Internal error. Maximum amount of data too large");

  const int32_t count = readInt32(in);
  if (count < 0 || count > maxCount)
    throw std::runtime_error("Internal error. Number of elements exceeds maximum allowed");

  // Grown string by string: memory follows the data that actually arrives.
  std::vector<std::string> res;
  // maxLen is positive by now, so readString never takes it as the -1 that selects the default.
  for (int32_t i = 0; i < count; ++i)
    res.push_back(readString(in, maxLen));
  return res;
}

int32_t BinIoUtils::readInt32Checked(std::istream& in, int32_t minVal, int32_t maxVal)
{
  const int32_t val = readInt32(in);
  // Both bounds are inclusive, so equal bounds demand one exact value.
  if (val < minVal || val > maxVal)
    throw std::runtime_error("The loaded value (" + std::to_string(val) +
                             ") doesn't fall in the specified valid range ([" + std::to_string(minVal) + ", " +
                             std::to_string(maxVal) + "]).");
  return val;
}

std::size_t BinIoUtils::readSizeTChecked(std::istream& in, std::size_t maxVal)
{
  const std::size_t val = readSizeT(in);
  // The value is unsigned and needs no lower bound: a saved -1 reads back as the largest value and
  // fails any smaller maximum.
  if (val > maxVal)
    throw std::runtime_error("The loaded value (" + std::to_string(val) + ") is larger than the specified maximum (" +
                             std::to_string(maxVal) + ").");
  return val;
}

} // namespace orvane
