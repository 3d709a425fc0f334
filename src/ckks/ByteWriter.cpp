#include "ckks/ByteWriter.h"

#include "ckks/ByteOrder.h"
#include "ckks/SecureWipe.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

namespace orvane::ckks {

ByteWriter::~ByteWriter() { secureWipe(data.data(), data.capacity()); }

void ByteWriter::reserve(std::size_t bytes)
{
  if (bytes > data.max_size() - data.size())
    throw std::length_error("ByteWriter size overflow");
  const std::size_t needed = data.size() + bytes;
  if (needed <= data.capacity())
    return;
  // Move to a new buffer by hand so that the old one is wiped, not just freed.
  std::vector<std::byte> bigger;
  bigger.reserve(std::max(needed, 2 * data.capacity()));
  bigger.assign(data.begin(), data.end());
  secureWipe(data.data(), data.capacity());
  data.swap(bigger);
}

std::byte* ByteWriter::grow(std::size_t bytes)
{
  reserve(bytes);
  const std::size_t at = data.size();
  data.resize(at + bytes);
  return data.data() + at;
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
  std::memcpy(grow(bytes.size()), bytes.data(), bytes.size());
}

void ByteWriter::writeU64Array(std::span<const uint64_t> values)
{
  if (values.size() > data.max_size() / 8)
    throw std::length_error("ByteWriter size overflow");
  std::byte* out = grow(values.size() * 8);
  if constexpr (std::endian::native == std::endian::little) {
    if (!values.empty())
      std::memcpy(out, values.data(), values.size() * 8);
  } else {
    for (std::size_t i = 0; i < values.size(); ++i)
      storeLe64(out + 8 * i, values[i]);
  }
}

} // namespace orvane::ckks
