#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace orvane::ckks {

/// ByteWriter appends little-endian primitives to the body of a serialised engine object.
/// It either keeps the whole body in a growing buffer, or streams it: a streaming writer hands
/// its bytes to a sink a piece at a time and keeps at most STREAM_CHUNK_BYTES of them, so a
/// body of any size is written without being held whole. Memory it gives up (on growth and on
/// destruction) is wiped first, so bodies holding secret keys leave no copies.
class ByteWriter
{
public:
  /// Receives the bytes of a streaming writer, in order. A large array may arrive as one piece
  /// that points into the caller's own data.
  using Sink = std::function<void(std::span<const std::byte>)>;

  /// Bytes a streaming writer gathers before it hands them to its sink.
  static constexpr std::size_t STREAM_CHUNK_BYTES = std::size_t(1) << 18;

  /// A writer that keeps the whole body (bytes()).
  ByteWriter() = default;
  /// A streaming writer: its bytes go to sink, in pieces, and by flush() at the latest.
  explicit ByteWriter(Sink sink);
  ~ByteWriter();

  ByteWriter(const ByteWriter&) = delete;
  ByteWriter& operator=(const ByteWriter&) = delete;

  /// Reserves room for bytes more bytes (a streaming writer ignores it).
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

  /// Hands the bytes gathered so far to the sink of a streaming writer (nothing otherwise).
  /// @throws whatever the sink throws.
  void flush();

  /// Returns the bytes written so far.
  /// @throws std::logic_error for a streaming writer, which keeps no body.
  std::span<const std::byte> bytes() const;

  /// Returns the number of bytes written so far.
  std::size_t size() const { return handed + data.size(); }

private:
  std::byte* grow(std::size_t bytes);

  std::vector<std::byte> data;
  Sink sink;
  // Bytes already handed to the sink.
  std::size_t handed = 0;
};

} // namespace orvane::ckks
