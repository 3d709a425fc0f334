#include "ckks/ByteReader.h"

#include "ckks/ByteOrder.h"

#include <bit>
#include <cstring>
#include <stdexcept>
#include <string>

namespace orvane::ckks {

const std::byte* ByteReader::take(std::size_t count)
{
  if (count > remaining())
    throw std::runtime_error("truncated data: " + std::to_string(count) + " bytes needed, " +
                             std::to_string(remaining()) + " left");
  const std::byte* p = data.data() + position;
  position += count;
  return p;
}

uint8_t ByteReader::readU8() { return std::to_integer<uint8_t>(*take(1)); }

uint32_t ByteReader::readU32() { return loadLe32(take(4)); }

uint64_t ByteReader::readU64() { return loadLe64(take(8)); }

int32_t ByteReader::readI32() { return static_cast<int32_t>(readU32()); }

int64_t ByteReader::readI64() { return static_cast<int64_t>(readU64()); }

double ByteReader::readDouble() { return std::bit_cast<double>(readU64()); }

void ByteReader::readBytes(std::span<std::byte> out)
{
  const std::byte* p = take(out.size());
  if (!out.empty())
    std::memcpy(out.data(), p, out.size());
}

void ByteReader::readU64Array(std::span<uint64_t> out)
{
  if (out.size() > remaining() / 8)
    throw std::runtime_error("truncated data: " + std::to_string(out.size()) + " words needed, " +
                             std::to_string(remaining()) + " bytes left");
  const std::byte* p = take(out.size() * 8);
  if constexpr (std::endian::native == std::endian::little) {
    if (!out.empty())
      std::memcpy(out.data(), p, out.size() * 8);
  } else {
    for (std::size_t i = 0; i < out.size(); ++i)
      out[i] = loadLe64(p + 8 * i);
  }
}

std::span<const std::byte> ByteReader::readView(std::size_t count) { return {take(count), count}; }

uint64_t ByteReader::readCount(uint64_t maxCount)
{
  const uint64_t count = readU64();
  if (count > maxCount)
    throw std::runtime_error("stored count " + std::to_string(count) + " exceeds the maximum " +
                             std::to_string(maxCount));
  return count;
}

void ByteReader::expectEnd() const
{
  if (remaining() != 0)
    throw std::runtime_error("unexpected trailing data: " + std::to_string(remaining()) + " bytes");
}

} // namespace orvane::ckks
