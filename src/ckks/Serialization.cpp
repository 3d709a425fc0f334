#include "ckks/Serialization.h"

#include "ckks/ByteOrder.h"
#include "ckks/CheckValue.h"
#include "ckks/SecureWipe.h"

#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace orvane::ckks {

namespace {

// WipedBuffer is a byte vector that is wiped when it goes away.
struct WipedBuffer
{
  std::vector<std::byte> bytes;
  WipedBuffer() = default;
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;
  ~WipedBuffer() { secureWipe(bytes.data(), bytes.capacity()); }
};

struct Header
{
  ComprMode mode = ComprMode::none;
  uint64_t storedBytes = 0;
  uint64_t bodyBytes = 0;
  std::array<std::byte, Serialization::CHECKED_HEADER_BYTES> checked{};
  CheckValue check{};
};

void checkMode(ComprMode mode)
{
  if (mode != ComprMode::none && mode != ComprMode::zstd)
    throw std::invalid_argument("unknown compression mode " + std::to_string(int(mode)));
}

// encodeBody stores body as mode asks; for none it returns false and leaves
// stored empty, meaning the body is stored as it is.
bool encodeBody(std::span<const std::byte> body, ComprMode mode, WipedBuffer& stored)
{
  checkMode(mode);
  if (mode == ComprMode::none)
    return false;
  // The frame records its content size and a checksum, which the reader verifies.
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context(ZSTD_createCCtx(), &ZSTD_freeCCtx);
  if (!context)
    throw std::runtime_error("zstd compression failed: out of memory");
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, ZSTD_CLEVEL_DEFAULT);
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_checksumFlag, 1);
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_contentSizeFlag, 1);
  stored.bytes.resize(ZSTD_compressBound(body.size()));
  const std::size_t size =
      ZSTD_compress2(context.get(), stored.bytes.data(), stored.bytes.size(), body.data(), body.size());
  if (ZSTD_isError(size))
    throw std::runtime_error(std::string("zstd compression failed: ") + ZSTD_getErrorName(size));
  stored.bytes.resize(size);
  return true;
}

std::array<std::byte, Serialization::HEADER_BYTES> encodeHeader(ComprMode mode, std::span<const std::byte> stored,
                                                                uint64_t bodyBytes)
{
  std::array<std::byte, Serialization::HEADER_BYTES> h{};
  storeLe32(h.data(), Serialization::MAGIC);
  h[4] = std::byte(Serialization::VERSION & 0xFF);
  h[5] = std::byte(Serialization::VERSION >> 8);
  h[6] = std::byte(static_cast<uint8_t>(mode));
  h[7] = std::byte{0};
  storeLe64(h.data() + 8, Serialization::HEADER_BYTES + stored.size());
  storeLe64(h.data() + 16, bodyBytes);
  const CheckValue check =
      computeCheckValue(std::span<const std::byte>(h.data(), Serialization::CHECKED_HEADER_BYTES), stored);
  std::copy(check.begin(), check.end(), h.begin() + Serialization::CHECKED_HEADER_BYTES);
  return h;
}

// verifyCheckValue refuses stored bytes (or a header) other than the ones the writer hashed.
void verifyCheckValue(const Header& header, std::span<const std::byte> stored)
{
  if (computeCheckValue(header.checked, stored) != header.check)
    throw std::runtime_error("corrupt serialised object: check value mismatch");
}

Header parseHeader(const std::byte* h, uint64_t maxBodyBytes)
{
  if (loadLe32(h) != Serialization::MAGIC)
    throw std::runtime_error("not a serialised engine object: bad magic");
  const unsigned version = std::to_integer<unsigned>(h[4]) | std::to_integer<unsigned>(h[5]) << 8;
  if (version != Serialization::VERSION)
    throw std::runtime_error("unsupported serialisation format version " + std::to_string(version));
  const auto mode = std::to_integer<uint8_t>(h[6]);
  if (mode != uint8_t(ComprMode::none) && mode != uint8_t(ComprMode::zstd))
    throw std::runtime_error("unknown compression mode " + std::to_string(mode));
  if (h[7] != std::byte{0})
    throw std::runtime_error("corrupt serialisation header: reserved byte set");
  const uint64_t total = loadLe64(h + 8);
  Header header;
  header.mode = ComprMode(mode);
  header.bodyBytes = loadLe64(h + 16);
  if (total < Serialization::HEADER_BYTES)
    throw std::runtime_error("corrupt serialisation header: total size below header size");
  header.storedBytes = total - Serialization::HEADER_BYTES;
  std::copy(h, h + Serialization::CHECKED_HEADER_BYTES, header.checked.begin());
  std::copy(h + Serialization::CHECKED_HEADER_BYTES, h + Serialization::HEADER_BYTES, header.check.begin());
  if (header.bodyBytes > maxBodyBytes)
    throw std::runtime_error("serialised body of " + std::to_string(header.bodyBytes) +
                             " bytes exceeds the maximum of " + std::to_string(maxBodyBytes));
  const uint64_t storedLimit = header.mode == ComprMode::none ? header.bodyBytes : ZSTD_compressBound(header.bodyBytes);
  if ((header.mode == ComprMode::none && header.storedBytes != header.bodyBytes) || header.storedBytes > storedLimit)
    throw std::runtime_error("corrupt serialisation header: stored size does not fit the body size");
  return header;
}

// decodeBody checks the stored bytes of a frame and turns them into its body.
std::vector<std::byte> decodeBody(const Header& header, std::span<const std::byte> stored)
{
  verifyCheckValue(header, stored);
  if (header.mode == ComprMode::none)
    return {stored.begin(), stored.end()};
  const unsigned long long contentSize = ZSTD_getFrameContentSize(stored.data(), stored.size());
  if (contentSize == ZSTD_CONTENTSIZE_ERROR || contentSize == ZSTD_CONTENTSIZE_UNKNOWN)
    throw std::runtime_error("corrupt compressed body: no valid zstd frame with its content size");
  if (contentSize != header.bodyBytes)
    throw std::runtime_error("corrupt compressed body: content size differs from the header");
  const std::size_t frameSize = ZSTD_findFrameCompressedSize(stored.data(), stored.size());
  if (ZSTD_isError(frameSize) || frameSize != stored.size())
    throw std::runtime_error("corrupt compressed body: zstd frame size differs from the header");
  std::vector<std::byte> body(header.bodyBytes);
  const std::size_t size = ZSTD_decompress(body.data(), body.size(), stored.data(), stored.size());
  if (ZSTD_isError(size) || size != body.size()) {
    secureWipe(body.data(), body.size());
    throw std::runtime_error(std::string("corrupt compressed body: ") +
                             (ZSTD_isError(size) ? ZSTD_getErrorName(size) : "size mismatch"));
  }
  return body;
}

void readExactly(std::istream& in, std::byte* out, std::size_t count, const char* what)
{
  in.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(count));
  if (static_cast<std::size_t>(in.gcount()) != count)
    throw std::runtime_error(std::string("truncated serialised object: ") + what);
}

// readGrowing reads count bytes into buffer, growing it as the bytes arrive instead of
// allocating the header's count at once: a short stream that claims a huge body fails as
// truncated having allocated about what it holds. Outgrown buffers are wiped.
void readGrowing(std::istream& in, uint64_t count, WipedBuffer& buffer)
{
  constexpr uint64_t FIRST_CHUNK = uint64_t(1) << 20;
  buffer.bytes.resize(std::min(count, FIRST_CHUNK));
  std::size_t done = 0;
  while (true) {
    readExactly(in, buffer.bytes.data() + done, buffer.bytes.size() - done, "body");
    done = buffer.bytes.size();
    if (done == count)
      return;
    std::vector<std::byte> bigger(std::min<uint64_t>(count, 2 * uint64_t(done)));
    std::memcpy(bigger.data(), buffer.bytes.data(), done);
    secureWipe(buffer.bytes.data(), buffer.bytes.capacity());
    buffer.bytes.swap(bigger);
  }
}

} // namespace

std::size_t Serialization::write(std::ostream& out, std::span<const std::byte> body, ComprMode mode)
{
  WipedBuffer stored;
  const bool encoded = encodeBody(body, mode, stored);
  const std::span<const std::byte> payload = encoded ? std::span<const std::byte>(stored.bytes) : body;
  const auto header = encodeHeader(mode, payload, body.size());
  out.write(reinterpret_cast<const char*>(header.data()), header.size());
  out.write(reinterpret_cast<const char*>(payload.data()), static_cast<std::streamsize>(payload.size()));
  if (!out)
    throw std::runtime_error("failed to write serialised object");
  return header.size() + payload.size();
}

std::size_t Serialization::write(std::ostream& out, const std::function<void(ByteWriter&)>& writeBody, ComprMode mode)
{
  checkMode(mode);
  ByteWriter body;
  writeBody(body);
  return write(out, body.bytes(), mode);
}

std::size_t Serialization::write(ByteWriter& out, std::span<const std::byte> body, ComprMode mode)
{
  WipedBuffer stored;
  const bool encoded = encodeBody(body, mode, stored);
  const std::span<const std::byte> payload = encoded ? std::span<const std::byte>(stored.bytes) : body;
  const auto header = encodeHeader(mode, payload, body.size());
  out.reserve(header.size() + payload.size());
  out.writeBytes(header);
  out.writeBytes(payload);
  return header.size() + payload.size();
}

std::vector<std::byte> Serialization::read(std::istream& in, uint64_t maxBodyBytes)
{
  std::array<std::byte, HEADER_BYTES> h;
  readExactly(in, h.data(), h.size(), "header");
  const Header header = parseHeader(h.data(), maxBodyBytes);
  if (header.mode == ComprMode::none) {
    // Read straight into the body.
    WipedBuffer body;
    readGrowing(in, header.bodyBytes, body);
    verifyCheckValue(header, body.bytes);
    return std::move(body.bytes);
  }
  WipedBuffer stored;
  readGrowing(in, header.storedBytes, stored);
  return decodeBody(header, stored.bytes);
}

std::vector<std::byte> Serialization::read(ByteReader& in, uint64_t maxBodyBytes)
{
  const Header header = parseHeader(in.readView(HEADER_BYTES).data(), maxBodyBytes);
  return decodeBody(header, in.readView(header.storedBytes));
}

void Serialization::read(std::istream& in, uint64_t maxBodyBytes, const std::function<void(ByteReader&)>& readBody)
{
  WipedBuffer body;
  body.bytes = read(in, maxBodyBytes);
  ByteReader reader(body.bytes);
  readBody(reader);
  reader.expectEnd();
}

} // namespace orvane::ckks
