/*
 * Hands out typed values from a byte buffer or from a source that delivers a body in pieces.
 * Scalar reads and views go through take, which calls fill when the window holds too little; bulk
 * reads go through copyOut, which drains the window and then reads from the source directly. After
 * a completed read of a streamed body, position plus the unread window bytes equals delivered.
 */
#include "ckks/ByteReader.h"

#include "ckks/ByteOrder.h"
#include "ckks/SecureWipe.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

namespace orvane::ckks {

ByteReader::ByteReader(uint64_t length, Source source) : length(length), source(std::move(source)) {}

ByteReader::~ByteReader() { secureWipe(window.data(), window.size()); }

void ByteReader::throwTruncated(const std::string& needed) const
{
  throw std::runtime_error("truncated data: " + needed + " needed, " + std::to_string(remaining()) + " bytes left");
}

void ByteReader::throwSourceEnded() const
{
  throw std::runtime_error("truncated data: the body ends after " + std::to_string(delivered) + " of its " +
                           std::to_string(length) + " bytes");
}

// Called by take after its check against remaining(), so the stated length still covers the
// missing bytes. A buffer reader does not get here, as its data holds everything that remains.
void ByteReader::fill(std::size_t count)
{
  // Keep the unread bytes at the front of a window that can hold count of them.
  const std::size_t have = data.size();
  if (window.size() < count) {
    std::vector<std::byte> bigger(std::max(count, STREAM_WINDOW_BYTES));
    if (have != 0)
      std::memmove(bigger.data(), data.data(), have);
    // Until the end of this method data still points into the old window, so the unread bytes are
    // copied out before this wipe.
    secureWipe(window.data(), window.size());
    window.swap(bigger);
  } else if (have != 0 && data.data() != window.data()) {
    // The two ranges can overlap within the window, which memmove allows.
    std::memmove(window.data(), data.data(), have);
  }
  std::size_t filled = have;
  while (filled < count) {
    // Asks for as much as fits, but not past the stated length: with 10 bytes undelivered and a
    // larger free window it asks for 10.
    const std::size_t ask = static_cast<std::size_t>(std::min<uint64_t>(window.size() - filled, length - delivered));
    const std::size_t got = source(std::span<std::byte>(window.data() + filled, ask));
    if (got == 0)
      throwSourceEnded();
    delivered += got;
    filled += got;
  }
  data = std::span<const std::byte>(window.data(), filled);
}

const std::byte* ByteReader::take(std::size_t count)
{
  if (count > remaining())
    throwTruncated(std::to_string(count) + " bytes");
  if (count > data.size())
    fill(count);
  // The pointer holds only until the next fill, which may move the bytes or replace the window.
  const std::byte* p = data.data();
  data = data.subspan(count);
  position += count;
  return p;
}

void ByteReader::copyOut(std::byte* out, std::size_t count)
{
  // The callers check remaining() first, so a buffer reader finds all count bytes here and the
  // loop below does not run for it.
  const std::size_t buffered = std::min(count, data.size());
  if (buffered != 0)
    std::memcpy(out, data.data(), buffered);
  data = data.subspan(buffered);
  // The rest of a streamed body goes straight from the source into out.
  for (std::size_t done = buffered; done < count;) {
    const std::size_t got = source(std::span<std::byte>(out + done, count - done));
    if (got == 0)
      throwSourceEnded();
    delivered += got;
    done += got;
  }
  position += count;
}

uint8_t ByteReader::readU8() { return std::to_integer<uint8_t>(*take(1)); }

uint32_t ByteReader::readU32() { return loadLe32(take(4)); }

uint64_t ByteReader::readU64() { return loadLe64(take(8)); }

int32_t ByteReader::readI32() { return static_cast<int32_t>(readU32()); }

int64_t ByteReader::readI64() { return static_cast<int64_t>(readU64()); }

double ByteReader::readDouble() { return std::bit_cast<double>(readU64()); }

void ByteReader::readBytes(std::span<std::byte> out)
{
  if (out.size() > remaining())
    throwTruncated(std::to_string(out.size()) + " bytes");
  copyOut(out.data(), out.size());
}

void ByteReader::readU64Array(std::span<uint64_t> out)
{
  // Dividing avoids an overflow of out.size() * 8; with 20 bytes left, 2 words pass and 3 throw.
  if (out.size() > remaining() / 8)
    throwTruncated(std::to_string(out.size()) + " words");
  copyOut(reinterpret_cast<std::byte*>(out.data()), out.size() * 8);
  if constexpr (std::endian::native == std::endian::big)
    for (uint64_t& v : out)
      v = loadLe64(reinterpret_cast<const std::byte*>(&v));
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
