#pragma once

#include "ckks/ByteReader.h"
#include "ckks/ByteWriter.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <ostream>
#include <span>
#include <vector>

namespace orvane::ckks {

/// How the body of a serialised object is stored (the value is the header byte).
enum class ComprMode : uint8_t
{
  none = 0,
  zstd = 1
};

/// Serialization frames the body of an engine object so that the object is
/// self-delimiting and can sit inside a larger stream. A frame is a 40-byte
/// header, all fields little-endian,
///   offset 0  u32 magic MAGIC (the bytes "OCKS")
///   offset 4  u16 format version VERSION
///   offset 6  u8  compression mode (ComprMode)
///   offset 7  u8  reserved, 0
///   offset 8  u64 total frame size: header plus stored body
///   offset 16 u64 body size before compression
///   offset 24 16 bytes: the check value (computeCheckValue) of header bytes 0 to 23
///             and the stored body
/// followed by the stored body: the body itself, or one Zstandard frame that
/// records the body size as its content size and carries a checksum.
///
/// Readers take a caller-given maximum body size and check every size in the
/// header against it before allocating, and grow their buffers as the bytes
/// arrive, so corrupt or hostile input (false sizes, truncation, decompression
/// bombs) fails with std::runtime_error; so does a frame whose check value
/// differs, so no changed byte loads silently.
///
/// The forms that take a body callback stream: a body of any size is written
/// and read without being held whole (the compressed bytes of a zstd frame are
/// held, its body is not). Their check value is computed on the way and checked
/// before the read returns, so a loader that parses into a temporary and
/// commits after the read never takes a damaged body.
/// Temporary buffers are wiped, as bodies may hold secret keys.
class Serialization
{
public:
  static constexpr uint32_t MAGIC = 0x534B434Fu;
  static constexpr uint16_t VERSION = 2;
  static constexpr std::size_t HEADER_BYTES = 40;
  /// Bytes of the header covered by the check value (all before it).
  static constexpr std::size_t CHECKED_HEADER_BYTES = 24;

  /// Writes a frame holding body.
  /// @param out Destination stream.
  /// @param body The object's body.
  /// @param mode How to store the body.
  /// @return Bytes written (the total frame size).
  /// @throws std::invalid_argument for an unknown mode.
  /// @throws std::runtime_error if compression or the stream fails.
  static std::size_t write(std::ostream& out, std::span<const std::byte> body, ComprMode mode);

  /// Writes a frame holding the body that writeBody produces, streaming it: writeBody runs
  /// twice on a streaming ByteWriter (first for the size and check value the header holds,
  /// or for the size a zstd frame records; then for the bytes), so it must write the same
  /// bytes both times.
  /// @return Bytes written (the total frame size).
  /// @throws as write with a byte span, whatever writeBody throws, and std::logic_error when
  ///         the two runs of writeBody differ.
  static std::size_t write(std::ostream& out, const std::function<void(ByteWriter&)>& writeBody, ComprMode mode);

  /// Appends a frame holding body to a byte buffer.
  /// @return Bytes appended (the total frame size).
  /// @throws as write with a stream.
  static std::size_t write(ByteWriter& out, std::span<const std::byte> body, ComprMode mode);

  /// Reads one frame and returns its body, reading exactly the frame's bytes.
  /// @param in Source stream, positioned at a frame.
  /// @param maxBodyBytes Largest body size accepted.
  /// @throws std::runtime_error on truncation, bad magic, unsupported version or
  ///         mode, inconsistent or oversized sizes, a corrupt compressed body, or a
  ///         check value that differs ("corrupt serialised object: check value mismatch").
  static std::vector<std::byte> read(std::istream& in, uint64_t maxBodyBytes);

  /// Reads one frame from a byte buffer, advancing the reader past it.
  /// @throws as read from a stream.
  static std::vector<std::byte> read(ByteReader& in, uint64_t maxBodyBytes);

  /// Reads one frame and hands its body to readBody as it arrives (a streaming
  /// ByteReader), which must consume it entirely. The check value is checked once the
  /// body is read (that of a zstd frame before it is decompressed); when readBody fails
  /// on a frame that is damaged or truncated, that is what the error reports.
  /// @throws as read, std::runtime_error if readBody leaves bytes unread, and
  ///         whatever readBody throws.
  static void read(std::istream& in, uint64_t maxBodyBytes, const std::function<void(ByteReader&)>& readBody);
};

} // namespace orvane::ckks
