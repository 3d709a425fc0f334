/*
 * Frames a body written by a callback between a header (magic, version, owner id) and a trailer
 * (body size, check value), and verifies that frame on reading. The callbacks work on ordinary
 * streams whose buffers hash each byte passing to or from the file. The check value also covers
 * the header and the body size, and can be computed only once the whole body has gone through the
 * hasher. Writing therefore flushes the body before its trailer, and reading drains the body
 * before comparing. The owner id and check value form the identity that a later read can demand.
 */
#include "hebase/utils/CheckedFile.h"

#include "ckks/ByteOrder.h"
#include "hebase/utils/AtomicFileWriter.h"
#include "hebase/utils/CheckedForm.h"
#include "hebase/utils/FileInputStream.h"

#include <algorithm>
#include <array>
#include <istream>
#include <ostream>
#include <random>
#include <span>
#include <stdexcept>
#include <streambuf>
#include <vector>

namespace orvane {

namespace {

constexpr std::size_t CHECKED_FILE_CHUNK = std::size_t(1) << 16;

using CheckedFileHeader = std::array<std::byte, CheckedFile::HEADER_BYTES>;

// Returns the fields the check value covers: the header followed by the body size.
std::array<std::byte, CheckedFile::HEADER_BYTES + 8> checkedFileCoveredFields(const CheckedFileHeader& header,
                                                                              uint64_t bodyBytes)
{
  // write and read both build the covered bytes here, so the two sides cannot differ in order.
  // Including the size ties the check value to the body's length.
  std::array<std::byte, CheckedFile::HEADER_BYTES + 8> fields{};
  std::copy(header.begin(), header.end(), fields.begin());
  ckks::storeLe64(fields.data() + CheckedFile::HEADER_BYTES, bodyBytes);
  return fields;
}

// CheckedWriteBuf passes the bytes of the body to the file and hashes them on the way. Objects
// saved into the body are written plain: the file's check value covers them.
class CheckedWriteBuf : public CheckedContentBuf
{
public:
  explicit CheckedWriteBuf(std::ostream& out) : out(out), bytes(CHECKED_FILE_CHUNK)
  {
    setp(bytes.data(), bytes.data() + bytes.size());
  }

  ckks::CheckValueHasher& getHasher() { return hasher; }

protected:
  int_type overflow(int_type c) override
  {
    // The full buffer is emptied first, which makes room for c below.
    if (!flushBuffer())
      return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }

  int sync() override { return flushBuffer() ? 0 : -1; }

  // tellp: the body bytes written so far; the body cannot be repositioned.
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override
  {
    if (off != 0 || dir != std::ios_base::cur || (which & std::ios_base::out) == 0)
      return pos_type(off_type(-1));
    // Hashed bytes plus those still waiting: after one full flush and 100 more bytes, 65536 + 100
    // = 65636.
    return pos_type(off_type(hasher.getBodyBytes() + static_cast<uint64_t>(pptr() - pbase())));
  }

private:
  bool flushBuffer()
  {
    const std::size_t n = static_cast<std::size_t>(pptr() - pbase());
    if (n > 0) {
      // Hashes exactly the bytes handed to the file, in the same order.
      hasher.update(std::as_bytes(std::span(pbase(), n)));
      out.write(pbase(), static_cast<std::streamsize>(n));
      setp(bytes.data(), bytes.data() + bytes.size());
    }
    // A failed file stream makes overflow and sync report failure, which the body stream raises to
    // the writer.
    return static_cast<bool>(out);
  }

  std::ostream& out;
  std::vector<char> bytes;
  ckks::CheckValueHasher hasher;
};

// CheckedReadBuf gives the body of a framed file, no byte beyond it, and hashes every byte it
// takes from the file.
class CheckedReadBuf : public CheckedContentBuf
{
public:
  CheckedReadBuf(std::istream& in, uint64_t bodyBytes) : in(in), remaining(bodyBytes), bytes(CHECKED_FILE_CHUNK)
  {
    // An empty get area makes the first read call underflow, which fills the buffer.
    setg(bytes.data(), bytes.data(), bytes.data());
  }

  ckks::CheckValueHasher& getHasher() { return hasher; }

  /// Reads and hashes what is left of the body; returns whether anything was left unread.
  bool drain()
  {
    // Bytes already buffered were hashed by fill, so they can be dropped, but they still count as
    // unread.
    bool left = gptr() < egptr();
    setg(bytes.data(), bytes.data(), bytes.data());
    while (remaining > 0) {
      left = true;
      if (fill() == 0)
        break;
      setg(bytes.data(), bytes.data(), bytes.data());
    }
    return left;
  }

protected:
  int_type underflow() override
  {
    if (gptr() < egptr())
      return traits_type::to_int_type(*gptr());
    return fill() == 0 ? traits_type::eof() : traits_type::to_int_type(*gptr());
  }

  // tellg: the body bytes taken so far; the body cannot be repositioned.
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override
  {
    if (off != 0 || dir != std::ios_base::cur || (which & std::ios_base::in) == 0)
      return pos_type(off_type(-1));
    // Subtracts what is buffered but not yet taken: with 65536 bytes hashed and 65000 left in the
    // buffer, the position is 536.
    return pos_type(off_type(hasher.getBodyBytes() - static_cast<uint64_t>(egptr() - gptr())));
  }

private:
  std::size_t fill()
  {
    // Capped by what remains of the body, so the trailer is never read as content.
    const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(remaining, bytes.size()));
    if (n == 0)
      return 0;
    in.read(bytes.data(), static_cast<std::streamsize>(n));
    // A stream shorter than announced ends the body here; the trailer's read then fails.
    const std::size_t got = static_cast<std::size_t>(in.gcount());
    hasher.update(std::as_bytes(std::span(bytes.data(), got)));
    remaining = got == n ? remaining - n : 0;
    setg(bytes.data(), bytes.data(), bytes.data() + got);
    return got;
  }

  std::istream& in;
  uint64_t remaining;
  std::vector<char> bytes;
  ckks::CheckValueHasher hasher;
};

// Returns the refusal of a file.
std::runtime_error checkedFileRefusal(const std::string& kind, const std::string& path, const std::string& reason)
{
  return std::runtime_error(kind + " file " + path + " refused: " + reason);
}

} // namespace

uint64_t CheckedFile::newOwnerId()
{
  std::random_device rd;
  uint64_t id = 0;
  // Two 32-bit draws fill the high and low halves, and the draw is repeated until the id is
  // nonzero.
  while (id == 0)
    id = (static_cast<uint64_t>(rd()) << 32) ^ rd();
  return id;
}

FileIdentity CheckedFile::write(std::ostream& out, uint64_t ownerId, const Writer& writer)
{
  CheckedFileHeader header{};
  ckks::storeLe32(header.data(), MAGIC);
  // The version is stored low byte first. Bytes 6 and 7 stay zero, and read refuses a file where
  // they are not.
  header[4] = std::byte(VERSION & 0xFF);
  header[5] = std::byte(VERSION >> 8);
  ckks::storeLe64(header.data() + 8, ownerId);
  out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));

  CheckedWriteBuf buf(out);
  std::ostream body(&buf);
  // Makes a failed write throw out of the writer, so no trailer is added to an incomplete body.
  body.exceptions(std::ios_base::badbit | std::ios_base::failbit);
  writer(body);
  // Bytes still in the buffer are neither hashed nor counted, so this must precede both the size
  // and the check value.
  body.flush();

  const uint64_t bodyBytes = buf.getHasher().getBodyBytes();
  FileIdentity identity{ownerId, buf.getHasher().finalize(checkedFileCoveredFields(header, bodyBytes))};
  std::array<std::byte, TRAILER_BYTES> trailer{};
  ckks::storeLe64(trailer.data(), bodyBytes);
  std::copy(identity.checkValue.begin(), identity.checkValue.end(), trailer.begin() + 8);
  out.write(reinterpret_cast<const char*>(trailer.data()), static_cast<std::streamsize>(trailer.size()));
  out.flush();
  return identity;
}

FileIdentity CheckedFile::writeFile(const std::string& path, mode_t mode, uint64_t ownerId, const Writer& writer)
{
  AtomicFileWriter out(path, mode);
  const FileIdentity identity = write(out, ownerId, writer);
  // Reached only when write returned normally; an exception from the writer skips the commit.
  out.commit();
  return identity;
}

FileIdentity CheckedFile::readFile(const std::string& kind, const std::string& path,
                                   const std::optional<FileIdentity>& expected, const Reader& reader)
{
  FileInputStream in(path);
  return read(kind, path, in, in.fileSize(), expected, reader);
}

FileIdentity CheckedFile::read(const std::string& kind, const std::string& path, std::istream& in, uint64_t size,
                               const std::optional<FileIdentity>& expected, const Reader& reader)
{
  // Also keeps the subtraction that gives bodyBytes from wrapping around.
  if (size < HEADER_BYTES + TRAILER_BYTES)
    throw checkedFileRefusal(kind, path, "the file is too short (" + std::to_string(size) + " bytes)");
  CheckedFileHeader header{};
  in.read(reinterpret_cast<char*>(header.data()), static_cast<std::streamsize>(header.size()));
  if (!in)
    throw checkedFileRefusal(kind, path, "the file is truncated");
  if (ckks::loadLe32(header.data()) != MAGIC)
    throw checkedFileRefusal(kind, path, "not a file the library wrote (wrong magic)");
  // Bytes 2 and 1 would give 2 + 256 = 258.
  const unsigned version = std::to_integer<unsigned>(header[4]) | std::to_integer<unsigned>(header[5]) << 8;
  if (version != VERSION || header[6] != std::byte{0} || header[7] != std::byte{0})
    throw checkedFileRefusal(kind, path, "unsupported version " + std::to_string(version));
  const uint64_t ownerId = ckks::loadLe64(header.data() + 8);
  // Checked before the body, so the reader is not run on a file of another owner.
  if (expected && ownerId != expected->ownerId)
    throw checkedFileRefusal(kind, path, "written by another owner");

  const uint64_t bodyBytes = size - HEADER_BYTES - TRAILER_BYTES;
  CheckedReadBuf buf(in, bodyBytes);
  std::istream body(&buf);
  std::string readerError;
  try {
    body.exceptions(std::ios_base::badbit | std::ios_base::failbit);
    // The reader runs before the check value is compared, so what it builds counts only once read
    // has returned.
    reader(body);
  } catch (const std::exception& e) {
    // Kept for later: damaged bytes can make the reader fail, and then the damage is the reason to
    // report.
    readerError = e.what();
  }
  // Must run even after a reader error: it completes the hash and leaves the file at its trailer.
  const bool bytesLeft = buf.drain();

  std::array<std::byte, TRAILER_BYTES> trailer{};
  in.read(reinterpret_cast<char*>(trailer.data()), static_cast<std::streamsize>(trailer.size()));
  if (!in)
    throw checkedFileRefusal(kind, path, "the file is truncated");
  FileIdentity identity{ownerId, buf.getHasher().finalize(checkedFileCoveredFields(header, bodyBytes))};
  // The size in the trailer must match the one derived from the file's length, and the check value
  // the one just computed.
  if (ckks::loadLe64(trailer.data()) != bodyBytes ||
      !std::equal(identity.checkValue.begin(), identity.checkValue.end(), trailer.begin() + 8))
    throw checkedFileRefusal(kind, path, "the file is damaged (check value mismatch)");
  // The file is intact here, but its content is not the one the caller's identity describes.
  if (expected && identity.checkValue != expected->checkValue)
    throw checkedFileRefusal(kind, path, "not the file that was written (it was written again since)");
  // With damage ruled out, the reader's own error is the reason for the refusal.
  if (!readerError.empty())
    throw checkedFileRefusal(kind, path, readerError);
  // The reader succeeded but took less than the whole body, so the data does not have the form it
  // expected.
  if (bytesLeft)
    throw checkedFileRefusal(kind, path, "bytes after the end of the data");
  return identity;
}

} // namespace orvane
