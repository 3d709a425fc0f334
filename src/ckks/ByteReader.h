#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace orvane::ckks {

/// ByteReader reads little-endian primitives from the body of a serialised engine object with
/// bounds checks: reading past the end throws instead of touching memory beyond it. It reads
/// either a byte buffer that it does not own, or a streamed body of known length that a source
/// delivers a piece at a time: it then keeps a window of at most STREAM_WINDOW_BYTES (wiped
/// when given up, as bodies may hold secret keys), and large arrays go straight from the source
/// into their destination, so a body of any size is read without being held whole.
class ByteReader
{
public:
  /// Fills the span with the next bytes of a streamed body and returns how many it wrote;
  /// fewer than asked only when the body's bytes have run out (0 at their end).
  using Source = std::function<std::size_t(std::span<std::byte>)>;

  /// Bytes a streaming reader asks its source for at once.
  static constexpr std::size_t STREAM_WINDOW_BYTES = std::size_t(1) << 18;

  /// A reader of a byte buffer.
  explicit ByteReader(std::span<const std::byte> data) : data(data), length(data.size()) {}
  /// A reader of a streamed body of length bytes.
  ByteReader(uint64_t length, Source source);
  ~ByteReader();

  ByteReader(const ByteReader&) = delete;
  ByteReader& operator=(const ByteReader&) = delete;

  /// Each read throws std::runtime_error when fewer bytes remain than it needs, or when the
  /// source of a streamed body runs out before its length.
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
  /// Returns a view of the next count bytes and skips them; the view of a streamed body lasts
  /// until the next read.
  std::span<const std::byte> readView(std::size_t count);

  /// Reads a u64 count and checks it against a maximum, before the caller allocates.
  /// @throws std::runtime_error if the count exceeds maxCount, or on truncation.
  uint64_t readCount(uint64_t maxCount);

  /// Returns the number of unread bytes (of a streamed body: of its stated length).
  std::size_t remaining() const { return static_cast<std::size_t>(length - position); }

  /// Returns the number of bytes read so far.
  std::size_t getPosition() const { return static_cast<std::size_t>(position); }

  /// Checks that every byte has been read.
  /// @throws std::runtime_error if bytes remain.
  void expectEnd() const;

private:
  const std::byte* take(std::size_t count);
  // Makes the window of a streamed body hold at least count unread bytes.
  void fill(std::size_t count);
  // Copies the next out.size() bytes into out.
  void copyOut(std::byte* out, std::size_t count);
  [[noreturn]] void throwTruncated(const std::string& needed) const;
  [[noreturn]] void throwSourceEnded() const;

  // The buffer read, or the unread part of the window of a streamed body.
  std::span<const std::byte> data;
  uint64_t length;
  uint64_t position = 0;
  Source source;
  std::vector<std::byte> window;
  // Bytes of a streamed body delivered by the source so far.
  uint64_t delivered = 0;
};

} // namespace orvane::ckks
