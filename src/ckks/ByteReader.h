#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace orvane::ckks {

/// ByteReader reads little-endian primitives from a byte buffer with bounds
/// checks: reading past the end throws instead of touching memory beyond it.
/// It does not own the buffer.
class ByteReader
{
public:
  explicit ByteReader(std::span<const std::byte> data) : data(data) {}

  /// Each read throws std::runtime_error when fewer bytes remain than it needs.
  uint8_t readU8();
  uint32_t readU32();
  uint64_t readU64();
  int32_t readI32();
  int64_t readI64();
  double readDouble();
  /// Fills out with the next out.size() bytes.
  void readBytes(std::span<std::byte> out);
  /// Fills out with the next out.size() u64 values.
  void readU64Array(std::span<uint64_t> out);
  /// Returns a view of the next count bytes and skips them.
  std::span<const std::byte> readView(std::size_t count);

  /// Reads a u64 count and checks it against a maximum, before the caller allocates.
  /// @throws std::runtime_error if the count exceeds maxCount, or on truncation.
  uint64_t readCount(uint64_t maxCount);

  /// Returns the number of unread bytes.
  std::size_t remaining() const { return data.size() - position; }

  /// Returns the number of bytes read so far.
  std::size_t getPosition() const { return position; }

  /// Checks that every byte has been read.
  /// @throws std::runtime_error if bytes remain.
  void expectEnd() const;

private:
  const std::byte* take(std::size_t count);

  std::span<const std::byte> data;
  std::size_t position = 0;
};

} // namespace orvane::ckks
