#pragma once

#include "hebase/utils/Saveable.h"

#include <complex>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

namespace orvane::circuit {

/// LeveledRawValues holds the plain slot values of one recorded plaintext with the chain index
/// at which they are encoded at replay. compress keeps real values as doubles and, with the
/// internal flag leveledRawValuesSimpleDupCompression, packs a 32768-slot vector made of 64
/// blocks, each an 8-value pattern repeated 64 times, into 512 doubles ("8dup64").
///
/// The four fields are public: the holders (input-plaintext nodes, circuit statistics, caches)
/// read them; only compress, pack8dup64 and loading change type. After recording the object is
/// only read, and its const operations are safe from many threads.
class LeveledRawValues : public Saveable
{
public:
  /// Kinds of stored values (type).
  static constexpr int32_t TYPE_COMPLEX = 0;
  static constexpr int32_t TYPE_REAL = 1;
  static constexpr int32_t TYPE_REAL_8DUP64 = 2;

  /// Shape of the packed form: NUM_SEQUENCES blocks of SEQ_SIZE values.
  static constexpr int NUM_SEQUENCES = 64;
  static constexpr int SEQ_SIZE = 8;
  /// Number of slot values of a packed object.
  static constexpr int NUM_UNPACKED_VALUES = 32768;
  /// Largest stored count that loading accepts.
  static constexpr int MAX_LOADED_VALUES = 100000;

  /// Kind of the stored values: TYPE_COMPLEX, TYPE_REAL or TYPE_REAL_8DUP64.
  int32_t type = TYPE_COMPLEX;
  /// The values while type is TYPE_COMPLEX.
  std::vector<std::complex<double>> complexVals;
  /// The values when type is TYPE_REAL, the 512 packed values when TYPE_REAL_8DUP64.
  std::vector<double> doubleVals;
  /// Chain index at which the values are encoded.
  int32_t ci = 0;

  /// An empty complex object at chain index 0 (used by the loader).
  LeveledRawValues() = default;

  /// A complex object holding a copy of vals, at chain index ci; does not compress.
  LeveledRawValues(const std::vector<std::complex<double>>& vals, int ci);

  LeveledRawValues(const LeveledRawValues&) = default;
  LeveledRawValues(LeveledRawValues&&) noexcept = default;
  LeveledRawValues& operator=(const LeveledRawValues&) = default;
  LeveledRawValues& operator=(LeveledRawValues&&) noexcept = default;
  ~LeveledRawValues() override;

  /// Stores the values as real values when every imaginary part equals 0.0 (a NaN does not),
  /// then packs them when the internal flag leveledRawValuesSimpleDupCompression is set. Meant
  /// for a freshly made complex object; does not look at type.
  void compress();

  /// Packs exactly 32768 real values whose every 512-value block repeats its first 8 values
  /// into 512 values (type TYPE_REAL_8DUP64); leaves any other object unchanged.
  void pack8dup64();

  /// Returns the 32768 slot values of a packed object.
  /// @throws assert_error "doubleVals.size() == NUM_SEQUENCES * SEQ_SIZE" when not 512 values.
  std::vector<double> unpack8dup64() const;

  /// One step of the signature hash: hash becomes the bit pattern of ((13 hash mod P + bits(val))
  /// mod P) converted to a double, or 0 when that is 0 (P = 947242025410275799).
  static void updateHash(uint64_t& hash, double val);

  /// Returns the signature of a vector: 17, then its length and each value hashed in order.
  static uint64_t getSignature(const std::vector<double>& vals);
  /// As above, each value hashed as its real part, then its imaginary part.
  static uint64_t getSignature(const std::vector<std::complex<double>>& vals);
  /// Returns the signature of the stored (compressed) values followed by ci.
  uint64_t getSignature() const;

  /// Returns true when the chain indexes are equal and the stored values of this object's kind
  /// are equal element by element (==, so NaN never matches).
  bool equals(const LeveledRawValues& other) const;

  /// Writes " CI=<ci> (" the slot values as complex numbers separated by ", " and ")" with
  /// precision 19 (which stays set on the stream); a packed object prints its 32768 values.
  void print(std::ostream& out) const;

  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// Returns -1: raw values belong to no context.
  int getContextId() const override { return -1; }
  void saveImpl(std::ostream& stream) const override;
  /// Reads a saved body into a temporary and takes it when valid.
  /// @throws std::runtime_error for a count above MAX_LOADED_VALUES (the reader's message), a type
  ///         other than the three kinds, or a packed object without 512 values; the stream's
  ///         errors when it ends early. The object is unchanged when it throws.
  void loadImpl(std::istream& stream) override;
  std::string getClassNameImpl() const override { return "LeveledRawValues"; }
};

} // namespace orvane::circuit
