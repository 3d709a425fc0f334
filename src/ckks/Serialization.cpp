#include "ckks/Serialization.h"

#include "ckks/ByteOrder.h"
#include "ckks/CheckValue.h"
#include "ckks/SecureWipe.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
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

using HeaderBytes = std::array<std::byte, Serialization::HEADER_BYTES>;

// headerFields returns a header whose checked fields are set and whose check value is not.
HeaderBytes headerFields(ComprMode mode, uint64_t storedBytes, uint64_t bodyBytes)
{
  HeaderBytes h{};
  storeLe32(h.data(), Serialization::MAGIC);
  h[4] = std::byte(Serialization::VERSION & 0xFF);
  h[5] = std::byte(Serialization::VERSION >> 8);
  h[6] = std::byte(static_cast<uint8_t>(mode));
  h[7] = std::byte{0};
  storeLe64(h.data() + 8, Serialization::HEADER_BYTES + storedBytes);
  storeLe64(h.data() + 16, bodyBytes);
  return h;
}

std::span<const std::byte> checkedFields(const HeaderBytes& h)
{
  return std::span<const std::byte>(h.data(), Serialization::CHECKED_HEADER_BYTES);
}

void setCheckValue(HeaderBytes& h, const CheckValue& check)
{
  std::copy(check.begin(), check.end(), h.begin() + Serialization::CHECKED_HEADER_BYTES);
}

HeaderBytes encodeHeader(ComprMode mode, std::span<const std::byte> stored, uint64_t bodyBytes)
{
  HeaderBytes h = headerFields(mode, stored.size(), bodyBytes);
  setCheckValue(h, computeCheckValue(checkedFields(h), stored));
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

// checkZstdFrame refuses stored bytes that are not one zstd frame of the header's body size.
void checkZstdFrame(const Header& header, std::span<const std::byte> stored)
{
  const unsigned long long contentSize = ZSTD_getFrameContentSize(stored.data(), stored.size());
  if (contentSize == ZSTD_CONTENTSIZE_ERROR || contentSize == ZSTD_CONTENTSIZE_UNKNOWN)
    throw std::runtime_error("corrupt compressed body: no valid zstd frame with its content size");
  if (contentSize != header.bodyBytes)
    throw std::runtime_error("corrupt compressed body: content size differs from the header");
  const std::size_t frameSize = ZSTD_findFrameCompressedSize(stored.data(), stored.size());
  if (ZSTD_isError(frameSize) || frameSize != stored.size())
    throw std::runtime_error("corrupt compressed body: zstd frame size differs from the header");
}

// decodeBody checks the stored bytes of a frame and turns them into its body.
std::vector<std::byte> decodeBody(const Header& header, std::span<const std::byte> stored)
{
  verifyCheckValue(header, stored);
  if (header.mode == ComprMode::none)
    return {stored.begin(), stored.end()};
  checkZstdFrame(header, stored);
  std::vector<std::byte> body(header.bodyBytes);
  const std::size_t size = ZSTD_decompress(body.data(), body.size(), stored.data(), stored.size());
  if (ZSTD_isError(size) || size != body.size()) {
    secureWipe(body.data(), body.size());
    throw std::runtime_error(std::string("corrupt compressed body: ") +
                             (ZSTD_isError(size) ? ZSTD_getErrorName(size) : "size mismatch"));
  }
  return body;
}

// readSome reads up to out.size() bytes and returns how many there were.
std::size_t readSome(std::istream& in, std::span<std::byte> out)
{
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  return static_cast<std::size_t>(in.gcount());
}

// throwTruncated reports a stream that ended after present bytes of a frame of total bytes.
[[noreturn]] void throwTruncated(uint64_t present, uint64_t total)
{
  throw std::runtime_error("truncated serialised object: the stream ends after " + std::to_string(present) +
                           " of the " + std::to_string(total) + " bytes its header announces");
}

void readHeader(std::istream& in, HeaderBytes& h)
{
  const std::size_t got = readSome(in, h);
  if (got != h.size())
    throw std::runtime_error("truncated serialised object: the stream ends after " + std::to_string(got) + " of the " +
                             std::to_string(h.size()) + " header bytes");
}

// readGrowing reads the stored bytes of a frame into buffer, growing it as the bytes arrive
// instead of allocating the header's count at once: a short stream that claims a huge body
// fails as truncated having allocated about what it holds. Outgrown buffers are wiped.
void readGrowing(std::istream& in, const Header& header, WipedBuffer& buffer)
{
  constexpr uint64_t FIRST_CHUNK = uint64_t(1) << 20;
  const uint64_t count = header.storedBytes;
  buffer.bytes.resize(std::min(count, FIRST_CHUNK));
  std::size_t done = 0;
  while (true) {
    const std::size_t want = buffer.bytes.size() - done;
    const std::size_t got = readSome(in, std::span(buffer.bytes).subspan(done, want));
    if (got != want)
      throwTruncated(Serialization::HEADER_BYTES + done + got, Serialization::HEADER_BYTES + count);
    done = buffer.bytes.size();
    if (done == count)
      return;
    std::vector<std::byte> bigger(std::min<uint64_t>(count, 2 * uint64_t(done)));
    std::memcpy(bigger.data(), buffer.bytes.data(), done);
    secureWipe(buffer.bytes.data(), buffer.bytes.capacity());
    buffer.bytes.swap(bigger);
  }
}

void writeOut(std::ostream& out, std::span<const std::byte> bytes)
{
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out)
    throw std::runtime_error("failed to write serialised object");
}

// streamBody runs writeBody on a streaming writer whose pieces go to sink; returns the body size.
uint64_t streamBody(const std::function<void(ByteWriter&)>& writeBody, ByteWriter::Sink sink)
{
  ByteWriter writer(std::move(sink));
  writeBody(writer);
  writer.flush();
  return writer.size();
}

[[noreturn]] void throwChanged()
{
  throw std::logic_error("serialised object changed while it was being written: its two runs differ");
}

// ZstdWriter compresses a body of a known size as it arrives, keeping the compressed bytes.
class ZstdWriter
{
public:
  explicit ZstdWriter(uint64_t bodyBytes) : context(ZSTD_createCCtx(), &ZSTD_freeCCtx)
  {
    if (!context)
      throw std::bad_alloc();
    // The frame records its content size and a checksum, which the reader verifies.
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, ZSTD_CLEVEL_DEFAULT);
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_checksumFlag, 1);
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_contentSizeFlag, 1);
    check(ZSTD_CCtx_setPledgedSrcSize(context.get(), bodyBytes));
  }

  void compress(std::span<const std::byte> piece, ZSTD_EndDirective directive)
  {
    ZSTD_inBuffer input{piece.data(), piece.size(), 0};
    while (true) {
      if (stored.bytes.size() - used < ZSTD_CStreamOutSize())
        growStored();
      ZSTD_outBuffer output{stored.bytes.data() + used, stored.bytes.size() - used, 0};
      const std::size_t left = ZSTD_compressStream2(context.get(), &output, &input, directive);
      check(left);
      used += output.pos;
      const bool done = directive == ZSTD_e_end ? left == 0 : input.pos == input.size;
      if (done)
        break;
    }
  }

  // Ends the frame and returns the compressed bytes.
  std::span<const std::byte> finish()
  {
    compress({}, ZSTD_e_end);
    return std::span<const std::byte>(stored.bytes.data(), used);
  }

private:
  static void check(std::size_t result)
  {
    if (ZSTD_isError(result)) {
      // A body whose size differs from the pledged one was changed while being written.
      if (ZSTD_getErrorCode(result) == ZSTD_error_srcSize_wrong)
        throwChanged();
      if (ZSTD_getErrorCode(result) == ZSTD_error_memory_allocation)
        throw std::bad_alloc();
      throw std::runtime_error(std::string("zstd compression failed: ") + ZSTD_getErrorName(result));
    }
  }

  void growStored()
  {
    std::vector<std::byte> bigger(std::max(2 * stored.bytes.size(), used + ZSTD_CStreamOutSize()));
    if (used != 0)
      std::memcpy(bigger.data(), stored.bytes.data(), used);
    secureWipe(stored.bytes.data(), stored.bytes.capacity());
    stored.bytes.swap(bigger);
  }

  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context;
  WipedBuffer stored;
  std::size_t used = 0;
};

// writeCompressed writes a zstd frame of the body that writeBody produces. The body streams
// through the compressor; only the compressed bytes are kept, as the header that precedes them
// holds their size and check value.
std::size_t writeCompressed(std::ostream& out, const std::function<void(ByteWriter&)>& writeBody)
{
  // The compressed frame records the body size, which a first run of writeBody finds.
  const uint64_t bodyBytes = streamBody(writeBody, [](std::span<const std::byte>) {});
  ZstdWriter zstd(bodyBytes);
  if (streamBody(writeBody, [&](std::span<const std::byte> piece) { zstd.compress(piece, ZSTD_e_continue); }) !=
      bodyBytes)
    throwChanged();
  const std::span<const std::byte> stored = zstd.finish();
  const HeaderBytes header = encodeHeader(ComprMode::zstd, stored, bodyBytes);
  writeOut(out, header);
  writeOut(out, stored);
  return header.size() + stored.size();
}

// ZstdReader decompresses the stored bytes of a checked frame as the body's reader asks for them.
class ZstdReader
{
public:
  explicit ZstdReader(std::span<const std::byte> stored)
      : context(ZSTD_createDCtx(), &ZSTD_freeDCtx), input{stored.data(), stored.size(), 0}
  {
    if (!context)
      throw std::bad_alloc();
  }

  std::size_t read(std::span<std::byte> out)
  {
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    while (output.pos < output.size && !ended) {
      const std::size_t left = ZSTD_decompressStream(context.get(), &output, &input);
      check(left);
      ended = left == 0;
      if (!ended && input.pos == input.size && output.pos < output.size)
        throw std::runtime_error("corrupt compressed body: the zstd frame ends early");
    }
    return output.pos;
  }

  // Refuses a frame that holds more than the body or whose end (and checksum) was not reached.
  void expectEnd()
  {
    std::byte extra[1];
    if (read(extra) != 0 || !ended || input.pos != input.size)
      throw std::runtime_error("corrupt compressed body: size mismatch");
  }

private:
  static void check(std::size_t result)
  {
    if (ZSTD_isError(result)) {
      if (ZSTD_getErrorCode(result) == ZSTD_error_memory_allocation)
        throw std::bad_alloc();
      throw std::runtime_error(std::string("corrupt compressed body: ") + ZSTD_getErrorName(result));
    }
  }

  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> context;
  ZSTD_inBuffer input;
  bool ended = false;
};

// readCompressed reads and checks a compressed frame's stored bytes (they are kept; the body they
// hold is not), then hands the body to readBody as it is decompressed.
void readCompressed(std::istream& in, const Header& header, const std::function<void(ByteReader&)>& readBody)
{
  WipedBuffer stored;
  readGrowing(in, header, stored);
  verifyCheckValue(header, stored.bytes);
  checkZstdFrame(header, stored.bytes);
  ZstdReader zstd(stored.bytes);
  ByteReader reader(header.bodyBytes, [&](std::span<std::byte> out) { return zstd.read(out); });
  readBody(reader);
  reader.expectEnd();
  zstd.expectEnd();
}

// readPlain hands the body of an uncompressed frame to readBody as it arrives, hashing it on the
// way, and checks the check value at the end. When readBody fails, the rest of the frame is read
// through the hasher first, so that a damaged or truncated frame is reported as such rather than
// by the parse error it caused.
void readPlain(std::istream& in, const Header& header, const std::function<void(ByteReader&)>& readBody)
{
  CheckValueHasher hasher;
  const auto source = [&](std::span<std::byte> out) {
    const std::size_t got = readSome(in, out);
    hasher.update(std::span<const std::byte>(out.data(), got));
    if (got != out.size())
      throwTruncated(Serialization::HEADER_BYTES + hasher.getBodyBytes(),
                     Serialization::HEADER_BYTES + header.storedBytes);
    return got;
  };
  const auto verify = [&] {
    if (hasher.finalize(header.checked) != header.check)
      throw std::runtime_error("corrupt serialised object: check value mismatch");
  };
  ByteReader reader(header.bodyBytes, source);
  try {
    readBody(reader);
    reader.expectEnd();
  } catch (...) {
    const std::exception_ptr parseError = std::current_exception();
    std::array<std::byte, 4096> rest;
    while (hasher.getBodyBytes() < header.storedBytes)
      source(std::span(rest).first(std::min<uint64_t>(rest.size(), header.storedBytes - hasher.getBodyBytes())));
    verify();
    std::rethrow_exception(parseError);
  }
  verify();
}

} // namespace

std::size_t Serialization::write(std::ostream& out, std::span<const std::byte> body, ComprMode mode)
{
  WipedBuffer stored;
  const bool encoded = encodeBody(body, mode, stored);
  const std::span<const std::byte> payload = encoded ? std::span<const std::byte>(stored.bytes) : body;
  const auto header = encodeHeader(mode, payload, body.size());
  writeOut(out, header);
  writeOut(out, payload);
  return header.size() + payload.size();
}

std::size_t Serialization::write(std::ostream& out, const std::function<void(ByteWriter&)>& writeBody, ComprMode mode)
{
  checkMode(mode);
  if (mode == ComprMode::zstd)
    return writeCompressed(out, writeBody);
  // The header holds the body's size and check value, so writeBody runs twice, keeping
  // nothing: first to find them, then to write the body straight to the stream (hashed again,
  // so that a body that changed between the runs is an error, not a frame that fails to load).
  CheckValueHasher first;
  const uint64_t bodyBytes = streamBody(writeBody, [&](std::span<const std::byte> piece) { first.update(piece); });
  HeaderBytes header = headerFields(mode, bodyBytes, bodyBytes);
  const CheckValue check = first.finalize(checkedFields(header));
  setCheckValue(header, check);
  writeOut(out, header);
  CheckValueHasher second;
  const uint64_t written = streamBody(writeBody, [&](std::span<const std::byte> piece) {
    second.update(piece);
    writeOut(out, piece);
  });
  if (written != bodyBytes || second.finalize(checkedFields(header)) != check)
    throwChanged();
  return header.size() + bodyBytes;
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
  HeaderBytes h;
  readHeader(in, h);
  const Header header = parseHeader(h.data(), maxBodyBytes);
  WipedBuffer stored;
  readGrowing(in, header, stored);
  if (header.mode == ComprMode::none) {
    // The stored bytes are the body.
    verifyCheckValue(header, stored.bytes);
    return std::move(stored.bytes);
  }
  return decodeBody(header, stored.bytes);
}

std::vector<std::byte> Serialization::read(ByteReader& in, uint64_t maxBodyBytes)
{
  const Header header = parseHeader(in.readView(HEADER_BYTES).data(), maxBodyBytes);
  return decodeBody(header, in.readView(header.storedBytes));
}

void Serialization::read(std::istream& in, uint64_t maxBodyBytes, const std::function<void(ByteReader&)>& readBody)
{
  HeaderBytes h;
  readHeader(in, h);
  const Header header = parseHeader(h.data(), maxBodyBytes);
  if (header.mode == ComprMode::zstd)
    readCompressed(in, header, readBody);
  else
    readPlain(in, header, readBody);
}

} // namespace orvane::ckks
