#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orvane::ckks {

/// ByteWriter appends little-endian primitives to a growing byte buffer, the
/// body of a serialised engine object. Memory it gives up (on growth and on
/// destruction) is wiped first, so bodies holding secret keys leave no copies.
class ByteWriter
{
public:
  ByteWriter() = default;
  ~ByteWriter();

  ByteWriter(const ByteWriter&) = delete;
  ByteWriter& operator=(const ByteWriter&) = delete;

  /// Reserves room for bytes more bytes.
  void reserve(std::size_t bytes);

  void writeU8(uint8_t v);
  void writeU32(uint32_t v);
  void writeU64(uint64_t v);
  void writeI32(int32_t v);
  void writeI64(int64_t v);
  /// Writes the 8 bytes of the IEEE-754 binary64 value.
  void writeDouble(double v);
  void writeBytes(std::span<const std::byte> bytes);
  /// Writes each value as a u64 (no count; the reader must know it).
  void writeU64Array(std::span<const uint64_t> values);

  /// Returns the bytes written so far.
  std::span<const std::byte> bytes() const { return {data.data(), data.size()}; }

  std::size_t size() const { return data.size(); }

private:
  std::byte* grow(std::size_t bytes);

  std::vector<std::byte> data;
};

} // namespace orvane::ckks
