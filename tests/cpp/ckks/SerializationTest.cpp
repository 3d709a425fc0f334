// Framing of serialised engine objects and the byte reader and writer.
#include "ckks/Blake2b.h"
#include "ckks/ByteOrder.h"
#include "ckks/CheckValue.h"
#include "ckks/Serialization.h"
#include "common/ErrorText.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::ckks {
namespace {

using orvane::test::errorOf;

constexpr uint64_t MAX_BODY = 1 << 24;

// A body of random-looking words with unused top bits, as a ciphertext has.
std::vector<std::byte> sampleBody(std::size_t words)
{
  ByteWriter w;
  uint64_t x = 0x9E3779B97F4A7C15ULL;
  for (std::size_t i = 0; i < words; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    w.writeU64(x >> 14);
  }
  return {w.bytes().begin(), w.bytes().end()};
}

std::string frame(std::span<const std::byte> body, ComprMode mode)
{
  std::ostringstream out;
  Serialization::write(out, body, mode);
  return out.str();
}

class SerializationRoundTrip : public testing::TestWithParam<ComprMode>
{};

TEST_P(SerializationRoundTrip, FramesAreSelfDelimiting)
{
  const ComprMode mode = GetParam();
  const auto first = sampleBody(5000);
  const std::vector<std::byte> empty;
  std::ostringstream out;
  const std::size_t n1 = Serialization::write(out, first, mode);
  const std::size_t n2 = Serialization::write(out, empty, mode);
  out << "tail";
  const std::string bytes = out.str();
  EXPECT_EQ(n1 + n2 + 4, bytes.size());
  if (mode == ComprMode::zstd) {
    EXPECT_LT(n1, first.size()); // the unused top bits compress
  } else {
    EXPECT_EQ(n1, first.size() + Serialization::HEADER_BYTES);
  }

  std::istringstream in(bytes);
  EXPECT_EQ(Serialization::read(in, MAX_BODY), first);
  EXPECT_TRUE(Serialization::read(in, MAX_BODY).empty());
  std::string rest;
  in >> rest;
  EXPECT_EQ(rest, "tail");
}

TEST_P(SerializationRoundTrip, CallbacksAndByteBuffers)
{
  const ComprMode mode = GetParam();
  std::ostringstream out;
  Serialization::write(
      out,
      [](ByteWriter& w) {
        w.writeU32(7);
        w.writeDouble(-0.5);
        w.writeU64Array(std::vector<uint64_t>{1, 2, 3});
      },
      mode);
  std::istringstream in(out.str());
  Serialization::read(in, MAX_BODY, [](ByteReader& r) {
    EXPECT_EQ(r.readU32(), 7u);
    EXPECT_EQ(r.readDouble(), -0.5);
    std::vector<uint64_t> v(3);
    r.readU64Array(v);
    EXPECT_EQ(v, (std::vector<uint64_t>{1, 2, 3}));
  });

  // A body that is not read entirely is an error.
  std::istringstream again(out.str());
  EXPECT_THROW(Serialization::read(again, MAX_BODY, [](ByteReader& r) { r.readU32(); }), std::runtime_error);

  // Frames inside a byte buffer.
  const auto body = sampleBody(100);
  ByteWriter buffer;
  buffer.writeU8(0xAB);
  const std::size_t written = Serialization::write(buffer, body, mode);
  buffer.writeU8(0xCD);
  EXPECT_EQ(buffer.size(), written + 2);
  ByteReader reader(buffer.bytes());
  EXPECT_EQ(reader.readU8(), 0xAB);
  EXPECT_EQ(Serialization::read(reader, MAX_BODY), body);
  EXPECT_EQ(reader.readU8(), 0xCD);
  reader.expectEnd();
}

TEST_P(SerializationRoundTrip, EveryTruncationRefused)
{
  const std::string bytes = frame(sampleBody(40), GetParam());
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    std::istringstream in(bytes.substr(0, cut));
    EXPECT_THROW(Serialization::read(in, MAX_BODY), std::runtime_error) << "cut at " << cut;
    const auto* data = reinterpret_cast<const std::byte*>(bytes.data());
    ByteReader reader(std::span(data, cut));
    EXPECT_THROW(Serialization::read(reader, MAX_BODY), std::runtime_error) << "cut at " << cut;
  }
}

TEST_P(SerializationRoundTrip, OversizedBodyRefused)
{
  const auto body = sampleBody(1000);
  std::istringstream in(frame(body, GetParam()));
  EXPECT_THROW(Serialization::read(in, body.size() - 1), std::runtime_error);
  std::istringstream ok(frame(body, GetParam()));
  EXPECT_EQ(Serialization::read(ok, body.size()), body);
}

INSTANTIATE_TEST_SUITE_P(Modes, SerializationRoundTrip, testing::Values(ComprMode::none, ComprMode::zstd),
                         [](const testing::TestParamInfo<ComprMode>& info) {
                           return std::string(info.param == ComprMode::none ? "none" : "zstd");
                         });

struct CorruptCase
{
  const char* name;
  ComprMode mode;
  std::size_t offset; // byte of the frame to change
  std::size_t width;  // 1, 2 or 8 bytes, little-endian
  int64_t delta;      // added to the stored value
};

class SerializationCorrupt : public testing::TestWithParam<CorruptCase>
{};

TEST_P(SerializationCorrupt, Refused)
{
  const CorruptCase& c = GetParam();
  std::string bytes = frame(sampleBody(64), c.mode);
  auto* p = reinterpret_cast<std::byte*>(bytes.data()) + c.offset;
  if (c.width == 8)
    storeLe64(p, loadLe64(p) + uint64_t(c.delta));
  else if (c.width == 2)
    storeLe32(p, (loadLe32(p) & 0xFFFF0000u) | ((loadLe32(p) + uint32_t(c.delta)) & 0xFFFFu));
  else
    *p = std::byte(std::to_integer<int>(*p) + c.delta);
  std::istringstream in(bytes);
  EXPECT_THROW(Serialization::read(in, MAX_BODY), std::runtime_error);
}

INSTANTIATE_TEST_SUITE_P(Header, SerializationCorrupt,
                         testing::Values(CorruptCase{"magic", ComprMode::none, 0, 1, 1},
                                         CorruptCase{"version", ComprMode::none, 4, 2, 1},
                                         CorruptCase{"mode", ComprMode::none, 6, 1, 2},
                                         CorruptCase{"reserved", ComprMode::none, 7, 1, 1},
                                         CorruptCase{"totalBelowHeader", ComprMode::none, 8, 8, -526},
                                         CorruptCase{"totalLonger", ComprMode::none, 8, 8, 1},
                                         CorruptCase{"totalShorter", ComprMode::none, 8, 8, -1},
                                         CorruptCase{"bodyLonger", ComprMode::none, 16, 8, 8},
                                         CorruptCase{"zstdBodyLonger", ComprMode::zstd, 16, 8, 1},
                                         CorruptCase{"zstdBodyShorter", ComprMode::zstd, 16, 8, -1},
                                         CorruptCase{"zstdTotalShorter", ComprMode::zstd, 8, 8, -1},
                                         CorruptCase{"zstdFrameMagic", ComprMode::zstd, 24, 1, 1},
                                         CorruptCase{"zstdFrameBody", ComprMode::zstd, 40, 1, 0x55}),
                         [](const testing::TestParamInfo<CorruptCase>& info) { return std::string(info.param.name); });

// A small compressed frame that expands hugely is refused from its header or
// its zstd content size, before anything of that size is allocated.
TEST(Serialization, DecompressionBombRefused)
{
  constexpr uint64_t MAX = 1 << 20;
  const std::vector<std::byte> zeros(std::size_t(8) << 20);
  std::string bytes = frame(zeros, ComprMode::zstd);
  ASSERT_LT(bytes.size(), std::size_t(1) << 12);
  std::istringstream honest(bytes);
  EXPECT_THROW(Serialization::read(honest, MAX), std::runtime_error);
  // The header lies about the body size; the zstd frame tells the truth.
  storeLe64(reinterpret_cast<std::byte*>(bytes.data()) + 16, MAX);
  std::istringstream lying(bytes);
  EXPECT_THROW(Serialization::read(lying, MAX), std::runtime_error);
}

// A short stream whose header claims a body of a terabyte (within the caller's bound) fails as
// truncated: the reader allocates as the bytes arrive, not what the header claims.
TEST(Serialization, ShortStreamClaimingHugeBodyIsTruncated)
{
  constexpr uint64_t HUGE_BODY = uint64_t(1) << 40;
  for (const ComprMode mode : {ComprMode::none, ComprMode::zstd}) {
    std::string bytes = frame(sampleBody(64), mode);
    auto* p = reinterpret_cast<std::byte*>(bytes.data());
    storeLe64(p + 8, Serialization::HEADER_BYTES + HUGE_BODY);
    storeLe64(p + 16, HUGE_BODY);
    std::istringstream in(bytes);
    try {
      Serialization::read(in, 2 * HUGE_BODY);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("truncated"), std::string::npos) << e.what();
    }
  }
}

TEST(Serialization, HeaderLayout)
{
  const std::vector<std::byte> body(10, std::byte{0x11});
  const std::string bytes = frame(body, ComprMode::none);
  ASSERT_EQ(bytes.size(), 50u);
  EXPECT_EQ(bytes.substr(0, 4), "OCKS");
  const auto* p = reinterpret_cast<const std::byte*>(bytes.data());
  EXPECT_EQ(loadLe32(p + 4) & 0xFFFF, Serialization::VERSION);
  EXPECT_EQ(std::to_integer<int>(p[6]), 0);
  EXPECT_EQ(loadLe64(p + 8), 50u);
  EXPECT_EQ(loadLe64(p + 16), 10u);
  const CheckValue check = computeCheckValue(std::span(p, 24), body);
  EXPECT_TRUE(std::equal(check.begin(), check.end(), p + 24));
}

// The check value is BLAKE2b in tree mode; recomputed here leaf by leaf with the plain hash.
CheckValue referenceCheckValue(std::span<const std::byte> header, std::span<const std::byte> body)
{
  Blake2b::Params p;
  p.fanout = 0;
  p.depth = 2;
  p.leafLength = CHECK_LEAF_BYTES;
  p.innerLength = 32;
  std::vector<std::byte> digests;
  for (std::size_t offset = 0, i = 0; offset < body.size(); offset += CHECK_LEAF_BYTES, ++i) {
    Blake2b::Params leaf = p;
    leaf.digestLength = 32;
    leaf.nodeOffset = uint32_t(i);
    Blake2b h(leaf);
    h.update(body.subspan(offset, std::min(CHECK_LEAF_BYTES, body.size() - offset)));
    std::array<std::byte, 32> d;
    h.finalize(d);
    digests.insert(digests.end(), d.begin(), d.end());
  }
  Blake2b::Params root = p;
  root.digestLength = 16;
  root.nodeDepth = 1;
  Blake2b h(root);
  h.update(header);
  h.update(digests);
  CheckValue value;
  h.finalize(value);
  return value;
}

TEST(CheckValue, MatchesTheTreeOfPlainHashes)
{
  const std::vector<std::byte> header(24, std::byte{0x5C});
  // Empty, one short leaf, exactly one leaf, a short last leaf, leaves beyond the lane groups,
  // and a body for the parallel path (two threads from 1 MiB; all of them from 64 MiB run the
  // same loop).
  for (const std::size_t words : {std::size_t(0), std::size_t(3), CHECK_LEAF_BYTES / 8, CHECK_LEAF_BYTES / 8 + 1,
                                  19 * CHECK_LEAF_BYTES / 8 + 5, std::size_t(300000)}) {
    const std::vector<std::byte> body = sampleBody(words);
    EXPECT_EQ(computeCheckValue(header, body), referenceCheckValue(header, body)) << words << " words";
  }
}

TEST(CheckValue, IncrementalHasherGivesTheOneShotValue)
{
  const std::vector<std::byte> header(24, std::byte{0x3A});
  // Bodies around the leaf and batch boundaries (a batch is 64 leaves), cut into pieces of
  // several sizes: one byte, a leaf minus one, a whole batch and more.
  const std::size_t batch = 64 * CHECK_LEAF_BYTES;
  for (const std::size_t bytes : {std::size_t(0), std::size_t(1), CHECK_LEAF_BYTES, CHECK_LEAF_BYTES + 7, batch,
                                  batch + 1, 2 * batch + CHECK_LEAF_BYTES}) {
    const std::vector<std::byte> body = sampleBody((bytes + 7) / 8);
    const std::span<const std::byte> cut = std::span(body).first(bytes);
    const CheckValue expected = computeCheckValue(header, cut);
    for (const std::size_t piece : {std::size_t(1), CHECK_LEAF_BYTES - 1, batch + 3}) {
      if (piece == 1 && bytes > batch)
        continue; // a byte at a time over megabytes only slows the test
      SCOPED_TRACE(std::to_string(bytes) + " bytes in pieces of " + std::to_string(piece));
      CheckValueHasher hasher;
      for (std::size_t at = 0; at < bytes; at += piece)
        hasher.update(cut.subspan(at, std::min(piece, bytes - at)));
      EXPECT_EQ(hasher.getBodyBytes(), bytes);
      EXPECT_EQ(hasher.finalize(header), expected);
      EXPECT_THROW(hasher.finalize(header), std::logic_error);
      EXPECT_THROW(hasher.update(cut.first(0)), std::logic_error);
    }
  }
}

TEST(CheckValue, EveryByteOfHeaderAndBodyCounts)
{
  const std::vector<std::byte> body = sampleBody(2 * CHECK_LEAF_BYTES / 8 + 1);
  std::vector<std::byte> header(24, std::byte{1});
  const CheckValue base = computeCheckValue(header, body);
  for (std::size_t i = 0; i < header.size(); ++i) {
    std::vector<std::byte> h = header;
    h[i] ^= std::byte{0x80};
    EXPECT_NE(computeCheckValue(h, body), base) << "header byte " << i;
  }
  for (const std::size_t i : {std::size_t(0), CHECK_LEAF_BYTES - 1, CHECK_LEAF_BYTES, body.size() - 1}) {
    std::vector<std::byte> b = body;
    b[i] ^= std::byte{1};
    EXPECT_NE(computeCheckValue(header, b), base) << "body byte " << i;
  }
  // A body moved across the leaf boundary, or shortened, is another body.
  EXPECT_NE(computeCheckValue(header, std::span(body).first(body.size() - 1)), base);
}

// Every single bit flip of a small frame, in either mode, is refused.
class SerializationBitFlip : public testing::TestWithParam<ComprMode>
{};

TEST_P(SerializationBitFlip, EveryFlipIsRefused)
{
  const std::string bytes = frame(sampleBody(40), GetParam());
  for (std::size_t bit = 0; bit < 8 * bytes.size(); ++bit) {
    std::string flipped = bytes;
    flipped[bit / 8] = char(flipped[bit / 8] ^ (1 << (bit % 8)));
    std::istringstream in(flipped);
    EXPECT_THROW(Serialization::read(in, MAX_BODY), std::runtime_error) << "bit " << bit;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, SerializationBitFlip, testing::Values(ComprMode::none, ComprMode::zstd),
                         [](const auto& info) { return info.param == ComprMode::none ? "none" : "zstd"; });

// A body of a count and that many words, as the engine's objects write theirs.
void writeCounted(ByteWriter& w, const std::vector<uint64_t>& words)
{
  w.writeU64(words.size());
  w.writeU64Array(words);
}

std::vector<uint64_t> readCounted(ByteReader& r, uint64_t maxCount)
{
  std::vector<uint64_t> words(r.readCount(maxCount));
  r.readU64Array(words);
  return words;
}

std::vector<uint64_t> sampleWords(std::size_t count)
{
  const std::vector<std::byte> bytes = sampleBody(count);
  std::vector<uint64_t> words(count);
  std::memcpy(words.data(), bytes.data(), bytes.size());
  return words;
}

// The body-callback forms stream: the writer runs the body twice (size and check value, then
// the bytes) and writes the frame the span form writes; the reader parses the body as it arrives.
class SerializationStreaming : public testing::TestWithParam<ComprMode>
{};

TEST_P(SerializationStreaming, SameFrameAsTheSpanFormAndRoundTrip)
{
  const ComprMode mode = GetParam();
  // Several chunks and windows long, with the unused top bits that zstd compresses.
  const std::vector<uint64_t> words = sampleWords(3 * ByteWriter::STREAM_CHUNK_BYTES / 8 + 5);
  int runs = 0;
  const auto writeBody = [&](ByteWriter& w) {
    ++runs;
    w.writeU32(7);
    writeCounted(w, words);
    w.writeU8(9);
  };
  std::ostringstream streamed;
  const std::size_t written = Serialization::write(streamed, writeBody, mode);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(written, streamed.str().size());
  ByteWriter whole;
  writeBody(whole);
  EXPECT_EQ(streamed.str(), frame(whole.bytes(), mode));

  std::istringstream in(streamed.str() + "tail");
  std::vector<uint64_t> back;
  Serialization::read(in, MAX_BODY, [&](ByteReader& r) {
    EXPECT_EQ(r.readU32(), 7u);
    back = readCounted(r, words.size());
    EXPECT_EQ(r.readU8(), 9u);
  });
  EXPECT_EQ(back, words);
  std::string rest;
  in >> rest;
  EXPECT_EQ(rest, "tail");
}

// A damaged frame whose body no longer parses is reported as damaged (as the whole-body reader,
// which checks before parsing, reports it), and a truncated one as truncated, with the sizes.
TEST_P(SerializationStreaming, DamageAndTruncationReportedAsSuch)
{
  const std::vector<uint64_t> words = sampleWords(40);
  std::ostringstream out;
  Serialization::write(
      out, [&](ByteWriter& w) { writeCounted(w, words); }, GetParam());
  const std::string bytes = out.str();
  const auto parse = [&](const std::string& frameBytes) {
    std::istringstream in(frameBytes);
    Serialization::read(in, MAX_BODY, [&](ByteReader& r) { readCounted(r, words.size()); });
  };
  for (std::size_t bit = 0; bit < 8 * bytes.size(); ++bit) {
    std::string flipped = bytes;
    flipped[bit / 8] = char(flipped[bit / 8] ^ (1 << (bit % 8)));
    const std::string text = errorOf<std::runtime_error>([&] { parse(flipped); });
    EXPECT_NE(text, "<no exception>") << "bit " << bit;
    // A flip in the stored body, the count among it, is a check value mismatch.
    if (bit / 8 >= Serialization::HEADER_BYTES) {
      EXPECT_NE(text.find("check value mismatch"), std::string::npos) << "bit " << bit << ": " << text;
    }
  }
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    const std::string text = errorOf<std::runtime_error>([&] { parse(bytes.substr(0, cut)); });
    EXPECT_NE(text.find("truncated serialised object: the stream ends after "), std::string::npos)
        << "cut at " << cut << ": " << text;
    if (cut >= Serialization::HEADER_BYTES) {
      EXPECT_NE(text.find(" of the " + std::to_string(bytes.size()) + " bytes its header announces"), std::string::npos)
          << "cut at " << cut << ": " << text;
    }
  }
}

// writeBody must write the same bytes on both runs; a body that changes is an error, not a
// frame that fails to load later. (A zstd frame is made of the second run alone, so only a change
// of its size matters there.)
TEST_P(SerializationStreaming, BodyThatChangesBetweenRunsRefused)
{
  int runs = 0;
  std::ostringstream out;
  EXPECT_THROW(Serialization::write(
                   out, [&](ByteWriter& w) { w.writeBytes(std::vector<std::byte>(runs++ == 0 ? 8 : 9)); }, GetParam()),
               std::logic_error);
  if (GetParam() == ComprMode::none) {
    runs = 0;
    EXPECT_THROW(Serialization::write(
                     out, [&](ByteWriter& w) { w.writeU64(runs++); }, GetParam()),
                 std::logic_error);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, SerializationStreaming, testing::Values(ComprMode::none, ComprMode::zstd),
                         [](const auto& info) { return info.param == ComprMode::none ? "none" : "zstd"; });

// A streaming writer hands its bytes to the sink in chunks, and a large array as one piece of the
// caller's own memory: it never holds more than a chunk.
TEST(ByteReaderWriter, StreamingWriterHandsPieces)
{
  const std::vector<uint64_t> words = sampleWords(100000);
  const auto writeAll = [&](ByteWriter& w) {
    for (uint32_t i = 0; i < 100000; ++i)
      w.writeU32(i);
    w.writeU64Array(words);
    w.writeU8(1);
  };
  std::string received;
  bool arrayInPlace = false;
  std::size_t largestCopy = 0;
  ByteWriter streaming([&](std::span<const std::byte> piece) {
    received.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    if (piece.data() == std::as_bytes(std::span(words)).data())
      arrayInPlace = piece.size() == words.size() * 8;
    else
      largestCopy = std::max(largestCopy, piece.size());
  });
  writeAll(streaming);
  streaming.flush();
  EXPECT_TRUE(arrayInPlace);
  EXPECT_LE(largestCopy, ByteWriter::STREAM_CHUNK_BYTES);
  EXPECT_EQ(streaming.size(), 400000u + 800000u + 1u);
  EXPECT_THROW(streaming.bytes(), std::logic_error);
  ByteWriter whole;
  writeAll(whole);
  EXPECT_EQ(received, std::string(reinterpret_cast<const char*>(whole.bytes().data()), whole.size()));
}

// A streaming reader asks its source for windows, fills a large array straight from the source,
// and refuses a source that ends before the stated length.
TEST(ByteReaderWriter, StreamingReaderAsksForWindows)
{
  const std::vector<uint64_t> words = sampleWords(100000);
  ByteWriter w;
  for (uint32_t i = 0; i < 100000; ++i)
    w.writeU32(i);
  w.writeU64Array(words);
  const std::span<const std::byte> body = w.bytes();
  for (const std::size_t delivered : {body.size(), body.size() - 1}) {
    std::size_t at = 0;
    std::size_t largestWindow = 0;
    bool arrayFilled = false;
    std::vector<uint64_t> back(words.size());
    ByteReader r(body.size(), [&](std::span<std::byte> out) {
      if (out.data() == std::as_writable_bytes(std::span(back)).data() + (at - 400000))
        arrayFilled = true;
      else
        largestWindow = std::max(largestWindow, out.size());
      const std::size_t n = std::min(out.size(), delivered - at);
      std::memcpy(out.data(), body.data() + at, n);
      at += n;
      return n;
    });
    for (uint32_t i = 0; i < 100000; ++i)
      ASSERT_EQ(r.readU32(), i);
    EXPECT_EQ(r.remaining(), words.size() * 8);
    if (delivered < body.size()) {
      EXPECT_EQ(errorOf<std::runtime_error>([&] { r.readU64Array(back); }), "truncated data: the body ends after " +
                                                                                std::to_string(delivered) + " of its " +
                                                                                std::to_string(body.size()) + " bytes");
      continue;
    }
    r.readU64Array(back);
    r.expectEnd();
    EXPECT_EQ(back, words);
    EXPECT_TRUE(arrayFilled);
    EXPECT_LE(largestWindow, ByteReader::STREAM_WINDOW_BYTES);
  }
}

TEST(Serialization, UnknownModeRejectedOnWrite)
{
  std::ostringstream out;
  EXPECT_THROW(Serialization::write(out, std::vector<std::byte>(4), ComprMode(9)), std::invalid_argument);
  EXPECT_TRUE(out.str().empty());
}

TEST(ByteReaderWriter, LittleEndianRoundTrip)
{
  ByteWriter w;
  w.writeU8(0xFE);
  w.writeU32(0x01020304);
  w.writeU64(0x0A0B0C0D0E0F1011ULL);
  w.writeI32(-2);
  w.writeI64(std::numeric_limits<int64_t>::min());
  w.writeDouble(-0.0);
  w.writeDouble(std::numeric_limits<double>::quiet_NaN());
  w.writeBytes(std::vector<std::byte>{std::byte{1}, std::byte{2}});
  ASSERT_EQ(w.size(), 1u + 4 + 8 + 4 + 8 + 8 + 8 + 2);
  EXPECT_EQ(std::to_integer<int>(w.bytes()[1]), 0x04);
  EXPECT_EQ(std::to_integer<int>(w.bytes()[5]), 0x11);

  ByteReader r(w.bytes());
  EXPECT_EQ(r.readU8(), 0xFE);
  EXPECT_EQ(r.readU32(), 0x01020304u);
  EXPECT_EQ(r.readU64(), 0x0A0B0C0D0E0F1011ULL);
  EXPECT_EQ(r.readI32(), -2);
  EXPECT_EQ(r.readI64(), std::numeric_limits<int64_t>::min());
  const double negativeZero = r.readDouble();
  EXPECT_TRUE(negativeZero == 0.0 && std::signbit(negativeZero));
  EXPECT_TRUE(std::isnan(r.readDouble()));
  EXPECT_EQ(r.remaining(), 2u);
  EXPECT_THROW(r.expectEnd(), std::runtime_error);
  EXPECT_EQ(r.readView(2).size(), 2u);
  r.expectEnd();
}

TEST(ByteReaderWriter, BoundsChecked)
{
  ByteWriter w;
  w.writeU64(5);
  w.writeU32(1);
  ByteReader counts(w.bytes());
  EXPECT_THROW(counts.readCount(4), std::runtime_error);
  ByteReader r(w.bytes());
  EXPECT_EQ(r.readCount(5), 5u);
  EXPECT_THROW(r.readU64(), std::runtime_error);
  EXPECT_EQ(r.getPosition(), 8u); // a failed read consumes nothing
  std::vector<uint64_t> words(1);
  EXPECT_THROW(r.readU64Array(words), std::runtime_error);
  // A word count whose byte count overflows is refused before any copy.
  EXPECT_THROW(r.readU64Array(std::span(words.data(), std::size_t(1) << 61)), std::runtime_error);
  std::vector<std::byte> five(5);
  EXPECT_THROW(r.readBytes(five), std::runtime_error);
  EXPECT_EQ(r.readU32(), 1u);
}

} // namespace
} // namespace orvane::ckks
