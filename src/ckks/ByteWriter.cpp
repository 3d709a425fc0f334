/*
 * Collects encoded values in one buffer, which either grows to hold the whole body or, given a
 * sink, is emptied into it piece by piece. The scalar writers reach the buffer through grow, while
 * writeBytes sends large pieces past it when streaming. The reported size counts both what was
 * handed over and what is still held.
 */
#include "ckks/ByteWriter.h"

#include "ckks/ByteOrder.h"
#include "ckks/SecureWipe.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace orvane::ckks {

ByteWriter::ByteWriter(Sink sink) : sink(std::move(sink)) {}

// Wipes without flushing, so a streaming caller has to call flush() before destruction to deliver
// the last bytes.
ByteWriter::~ByteWriter() { secureWipe(data.data(), data.capacity()); }

void ByteWriter::reserve(std::size_t bytes)
{
  if (sink)
    return;
  if (bytes > data.max_size() - data.size())
    throw std::length_error("ByteWriter size overflow");
  const std::size_t needed = data.size() + bytes;
  if (needed <= data.capacity())
    return;
  // Move to a new buffer by hand so that the old one is wiped, not just freed.
  std::vector<std::byte> bigger;
  // At least doubling keeps repeated small writes from copying the body every time: a full
  // 100-byte buffer asked for 1 more goes to 200.
  bigger.reserve(std::max(needed, 2 * data.capacity()));
  bigger.assign(data.begin(), data.end());
  secureWipe(data.data(), data.capacity());
  data.swap(bigger);
}

std::byte* ByteWriter::grow(std::size_t bytes)
{
  if (sink) {
    // Only primitives come here: the chunk always has room for one once flushed.
    if (data.capacity() == 0)
      data.reserve(STREAM_CHUNK_BYTES);
    // Flushing first keeps a value in one piece: with 262142 bytes held, a 4-byte value would
    // reach 262146, above the limit of 262144.
    if (data.size() + bytes > STREAM_CHUNK_BYTES)
      flush();
  } else {
    reserve(bytes);
  }
  const std::size_t at = data.size();
  data.resize(at + bytes);
  return data.data() + at;
}

void ByteWriter::flush()
{
  if (!sink || data.empty())
    return;
  // If the sink throws, the bytes stay in data and are not counted as handed.
  sink(std::span<const std::byte>(data));
  handed += data.size();
  secureWipe(data.data(), data.size());
  data.clear();
}

std::span<const std::byte> ByteWriter::bytes() const
{
  if (sink)
    throw std::logic_error("A streaming writer keeps no body");
  return {data.data(), data.size()};
}

void ByteWriter::writeU8(uint8_t v) { *grow(1) = std::byte{v}; }

void ByteWriter::writeU32(uint32_t v) { storeLe32(grow(4), v); }

void ByteWriter::writeU64(uint64_t v) { storeLe64(grow(8), v); }

void ByteWriter::writeI32(int32_t v) { writeU32(static_cast<uint32_t>(v)); }

void ByteWriter::writeI64(int64_t v) { writeU64(static_cast<uint64_t>(v)); }

void ByteWriter::writeDouble(double v) { writeU64(std::bit_cast<uint64_t>(v)); }

void ByteWriter::writeBytes(std::span<const std::byte> bytes)
{
  if (bytes.empty())
    return;
  if (sink && data.size() + bytes.size() > STREAM_CHUNK_BYTES) {
    // A large piece goes to the sink as it is, after what was gathered before it.
    flush();
    sink(bytes);
    handed += bytes.size();
    return;
  }
  std::memcpy(grow(bytes.size()), bytes.data(), bytes.size());
}

void ByteWriter::writeU64Array(std::span<const uint64_t> values)
{
  // Bounds the count before it is multiplied by 8, which could otherwise wrap.
  if (values.size() > data.max_size() / 8)
    throw std::length_error("ByteWriter size overflow");
  if constexpr (std::endian::native == std::endian::little) {
    writeBytes(std::as_bytes(values));
  } else {
    reserve(values.size() * 8);
    for (uint64_t v : values)
      writeU64(v);
  }
}

} // namespace orvane::ckks
