#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace orvane {

/// BinIoUtils writes and reads the binary primitives of every saved body:
/// raw little-endian values, strings as a 32-bit length (characters plus one),
/// the characters and a zero byte, vectors as a 32-bit count then the elements.
///
/// Writers never check the stream. Readers take explicit maxima and check every
/// stored count or length before allocating; large strings and vectors are read
/// in bounded chunks, so a corrupt count never allocates more than the data that
/// actually arrives. A truncated input raises the stream's own failure exception
/// when the stream has exceptions enabled, otherwise std::runtime_error "Input stream
/// is corrupt. Unexpected end of stream: ...".
class BinIoUtils
{
public:
  /// Default and largest maximum stored length of readString (10 GiB).
  static constexpr int64_t MAX_STRING_LENGTH = 10737418240LL;

  /// Copies count bytes to the stream; the one place where a byte swap would go.
  static std::ostream& writeEndiannessSafe(std::ostream& out, const void* bytes, std::size_t count);
  /// Copies count bytes from the stream; the one place where a byte swap would go.
  static std::istream& readEndiannessSafe(std::istream& in, void* bytes, std::size_t count);

  static std::ostream& writeBool(std::ostream& out, bool val);
  static bool readBool(std::istream& in);
  /// Reads a byte that writeBool wrote, refusing any value but 0 and 1 (the plain forms,
  /// which have no check value of their own, check their flags so).
  /// @throws std::runtime_error "Input stream is corrupt. A flag holds the byte <v> where a
  ///         saved flag is 0 or 1. ..." for another value.
  static bool readFlag(std::istream& in);
  static std::ostream& writeInt16(std::ostream& out, int16_t val);
  static int16_t readInt16(std::istream& in);
  static std::ostream& writeInt32(std::ostream& out, int32_t val);
  static int32_t readInt32(std::istream& in);
  /// Writes a tensor dimension, size or index (same bytes as writeInt32).
  static std::ostream& writeDimInt(std::ostream& out, int val);
  static int readDimInt(std::istream& in);
  static std::ostream& writeUint32(std::ostream& out, uint32_t val);
  static uint32_t readUint32(std::istream& in);
  /// Writes a result-type code as a 32-bit unsigned value.
  static std::ostream& writeResultType(std::ostream& out, uint32_t val);
  static uint32_t readResultType(std::istream& in);
  static std::ostream& writeInt64(std::ostream& out, int64_t val);
  static int64_t readInt64(std::istream& in);
  static std::ostream& writeUint64(std::ostream& out, uint64_t val);
  static uint64_t readUint64(std::istream& in);
  static std::ostream& writeSizeT(std::ostream& out, std::size_t val);
  static std::size_t readSizeT(std::istream& in);
  static std::ostream& writeDouble(std::ostream& out, double val);
  static double readDouble(std::istream& in);
  /// Writes a long double as an 8-byte IEEE double.
  static std::ostream& writeLongDouble(std::ostream& out, long double val);
  static long double readLongDouble(std::istream& in);
  /// Writes the real part, then the imaginary part, as doubles.
  static std::ostream& writeComplex(std::ostream& out, const std::complex<double>& val);
  static std::complex<double> readComplex(std::istream& in);
  /// Writes a presence byte, then the 32-bit value when present.
  static std::ostream& writeOptionalDimInt(std::ostream& out, const std::optional<int>& val);
  /// Reads what writeOptionalDimInt wrote; a presence byte other than 0 or 1 is refused (readFlag).
  static std::optional<int> readOptionalDimInt(std::istream& in);

  /// Writes the length plus one (32-bit), the characters and a zero byte.
  static std::ostream& writeString(std::ostream& out, const std::string& val);

  /// Reads a string whose stored length (characters plus one) is at most maxLen.
  /// @param maxLen Maximum stored length; -1 selects MAX_STRING_LENGTH.
  /// @throws std::runtime_error "Internal error. Maximum length too large" for a maxLen
  ///         above MAX_STRING_LENGTH or negative other than -1; "Input stream is corrupt. A text
  ///         field claims <n> bytes where the expected maximum at current position is <maxLen>.
  ///         ..." for a stored length above maxLen or negative; "Input stream is corrupt. A text
  ///         field does not end where its length says. ..." when the last byte is not zero.
  static std::string readString(std::istream& in, int64_t maxLen = -1);

  static std::ostream& writeDoubleVector(std::ostream& out, const std::vector<double>& vals);
  /// Reads a vector of at most maxCount doubles.
  /// @throws std::runtime_error (readInt32Checked message) for a count outside [0, maxCount].
  static std::vector<double> readDoubleVector(std::istream& in, int maxCount);
  static std::ostream& writeComplexVector(std::ostream& out, const std::vector<std::complex<double>>& vals);
  static std::vector<std::complex<double>> readComplexVector(std::istream& in, int maxCount);
  static std::ostream& writeInt32Vector(std::ostream& out, const std::vector<int32_t>& vals);
  static std::vector<int32_t> readInt32Vector(std::istream& in, int maxCount);
  static std::ostream& writeDimIntVector(std::ostream& out, const std::vector<int>& vals);
  static std::vector<int> readDimIntVector(std::istream& in, int maxCount);
  static std::ostream& writeUint64Vector(std::ostream& out, const std::vector<uint64_t>& vals);
  static std::vector<uint64_t> readUint64Vector(std::istream& in, int maxCount);
  static std::ostream& writeStringVector(std::ostream& out, const std::vector<std::string>& vals);

  /// Reads at most maxCount strings, each of stored length at most maxLen.
  /// @throws std::runtime_error "Internal error. ..." for non-positive or oversized limits,
  ///         or a stored count outside [0, maxCount] ("Internal error. Number of elements exceeds
  ///         maximum allowed"); readString's errors for each string.
  static std::vector<std::string> readStringVector(std::istream& in, int64_t maxCount, int64_t maxLen);

  /// Reads a 32-bit signed value and checks minVal <= value <= maxVal.
  /// @throws std::runtime_error "The loaded value (<v>) doesn't fall in the specified valid range
  ///         ([<min>, <max>])." when outside.
  static int32_t readInt32Checked(std::istream& in, int32_t minVal, int32_t maxVal);

  /// Reads an 8-byte unsigned value and checks value <= maxVal.
  /// @throws std::runtime_error "The loaded value (<v>) is larger than the specified maximum
  ///         (<max>)." when above.
  static std::size_t readSizeTChecked(std::istream& in, std::size_t maxVal);
};

} // namespace orvane
