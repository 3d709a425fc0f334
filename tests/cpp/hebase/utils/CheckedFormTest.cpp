#include "TestHelpers.h"
#include "hebase/utils/CheckedForm.h"
#include "hebase/utils/Crc64.h"
#include "hebase/utils/MemoryReadBuf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace orvane;
using namespace orvane::test;

namespace {

// The fix that ends the refusal of a saved form whose bytes are not those saved.
const std::string FIX = " Give the bytes that save_to_buffer or save_to_file wrote, unchanged (an undamaged copy).";

// The CRC-64/XZ register after bytes, one bit at a time: the reference of the fast paths.
uint64_t crc64BitByBit(uint64_t c, const std::string& bytes)
{
  for (unsigned char b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; ++k)
      c = (c & 1) != 0 ? (c >> 1) ^ 0xC96C5795D7870F42ull : c >> 1;
  }
  return c;
}

uint64_t crc64Of(const std::string& bytes) { return Crc64::of(std::as_bytes(std::span(bytes.data(), bytes.size()))); }

std::string randomBytes(std::size_t n, unsigned seed)
{
  std::mt19937_64 rng(seed);
  std::string res(n, '\0');
  for (char& c : res)
    c = static_cast<char>(rng());
  return res;
}

std::string le32(uint32_t v)
{
  std::string res(4, '\0');
  std::memcpy(res.data(), &v, 4);
  return res;
}

std::string le64(uint64_t v)
{
  std::string res(8, '\0');
  std::memcpy(res.data(), &v, 8);
  return res;
}

// The checked form of content, written as small and large writes alternate.
std::string formOf(const std::string& content)
{
  std::ostringstream out;
  CheckedForm::write(out, [&](std::ostream& c) {
    std::size_t at = 0;
    for (std::size_t step = 1; at < content.size(); step = step * 7 % 200003 + 1) {
      const std::size_t k = std::min(step, content.size() - at);
      c.write(content.data() + at, static_cast<std::streamsize>(k));
      at += k;
    }
  });
  return out.str();
}

// HiddenBuf reads a string through a stream buffer that CheckedForm does not know (so it takes
// the stream path, not the memory one) and that can be repositioned, or not.
class HiddenBuf : public std::streambuf
{
public:
  HiddenBuf(const std::string& bytes, bool seekable) : inner(bytes), seekable(seekable) {}

protected:
  int_type underflow() override { return inner.sgetc(); }
  int_type uflow() override { return inner.sbumpc(); }
  std::streamsize xsgetn(char* s, std::streamsize n) override { return inner.sgetn(s, n); }
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override
  {
    return seekable ? inner.pubseekoff(off, dir, which) : pos_type(off_type(-1));
  }
  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override
  {
    return seekable ? inner.pubseekpos(pos, which) : pos_type(off_type(-1));
  }

private:
  std::stringbuf inner;
  bool seekable;
};

// Reads the content of the form at the start of bytes through each kind of source; returns the
// content and checks that the stream stands just after the form.
std::vector<std::string> contentsThroughEverySource(const std::string& bytes, std::size_t formBytes)
{
  std::vector<std::string> res;
  const auto readAll = [&](std::istream& in) {
    std::string content;
    CheckedForm::read(in, "Thing", [&](std::istream& c) { content.assign(std::istreambuf_iterator<char>(c), {}); });
    EXPECT_EQ(static_cast<std::size_t>(in.tellg()), formBytes);
    res.push_back(content);
  };
  std::istringstream memory(bytes);
  readAll(memory);
  MemoryReadBuf raw(bytes.data(), bytes.size());
  std::istream inPlace(&raw);
  readAll(inPlace);
  HiddenBuf hidden(bytes, true);
  std::istream stream(&hidden);
  readAll(stream);
  return res;
}

} // namespace

TEST(Crc64, KnownValuesAndTheFastPathsAgreeWithTheReference)
{
  EXPECT_EQ(crc64Of("123456789"), 0x995DC9BBDF1939FAull);
  EXPECT_EQ(crc64Of(""), 0u);
  const std::string data = randomBytes(70000, 1);
  // Every length across the folding steps (16, 64, 256, 512 bytes), then longer ones.
  for (std::size_t n : {0,   1,   7,   8,   15,  16,  17,  63,   64,        65,   127,   128,
                        129, 255, 256, 257, 511, 512, 513, 1000, 1024 + 17, 4096, 65536, 69999}) {
    for (std::size_t offset : {0, 1, 3}) {
      const std::string part = data.substr(offset, n);
      EXPECT_EQ(crc64Of(part), ~crc64BitByBit(~0ull, part)) << n << " at " << offset;
    }
  }
  // Pieces of any size give the check of the whole.
  Crc64 pieces;
  std::size_t at = 0;
  for (std::size_t step = 1; at < data.size(); step = step * 5 % 3001 + 1) {
    const std::size_t k = std::min(step, data.size() - at);
    pieces.update(std::as_bytes(std::span(data.data() + at, k)));
    at += k;
  }
  EXPECT_EQ(pieces.value(), crc64Of(data));
  EXPECT_EQ(Crc64::updateStateByTables(~0ull, std::as_bytes(std::span(data.data(), data.size()))),
            crc64BitByBit(~0ull, data));
}

TEST(CheckedForm, LayoutOfASmallForm)
{
  const std::string form = formOf("abc");
  const std::string covered = "ORVC" + le32(3) + "abc" + le32(0);
  EXPECT_EQ(toHex(form), toHex(covered + le64(~crc64BitByBit(~0ull, covered))));
  // Nothing written: the magic, the end mark and the check value.
  EXPECT_EQ(formOf("").size(), 16u);
}

// Content of every size around the block and buffer sizes, and larger than a block, read back
// from memory, in place and through a stream, with other bytes after the form.
TEST(CheckedForm, RoundTripsOfEverySize)
{
  for (std::size_t n : {std::size_t(0), std::size_t(1), std::size_t(65535), std::size_t(65536), std::size_t(65537),
                        std::size_t(3 * 65536 + 5), std::size_t(CheckedForm::MAX_BLOCK_BYTES) + 100}) {
    const std::string content = randomBytes(n, static_cast<unsigned>(n));
    const std::string form = formOf(content);
    for (const std::string& back : contentsThroughEverySource(form + "after", form.size()))
      EXPECT_TRUE(back == content) << n;
  }
}

// A write of no bytes from no memory (an empty vector's data()), before and after content, adds
// nothing: it passed the null pointer on to memcpy.
TEST(CheckedForm, AnEmptyWriteFromNoMemoryAddsNothing)
{
  std::ostringstream out;
  CheckedForm::write(out, [](std::ostream& c) {
    c.write(nullptr, 0);
    c << "ab";
    c.write(nullptr, 0);
  });
  EXPECT_EQ(out.str(), formOf("ab"));
}

// Every damaged byte of a form of three blocks is refused before the reader sees any byte.
TEST(CheckedForm, EveryDamagedByteIsRefusedBeforeAnyIsUsed)
{
  const std::string content = randomBytes(2 * 65536 + 300, 7);
  const std::string form = formOf(content);
  ASSERT_GT(form.size(), content.size() + 3 * 4);
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < form.size(); i += (i < 64 || i + 64 > form.size() ? 1 : 97))
    positions.push_back(i);
  for (std::size_t block : {4 + 4 + 65536, 4 + 2 * (4 + 65536)}) // the block lengths after the first
    for (std::size_t i = block; i < block + 4; ++i)
      positions.push_back(i);
  for (std::size_t i : positions) {
    for (unsigned char mask : {0x01, 0x80, 0xFF}) {
      std::string damaged = form;
      damaged[i] = static_cast<char>(damaged[i] ^ mask);
      for (bool memory : {true, false}) {
        HiddenBuf hidden(damaged, true);
        std::istringstream inMemory(damaged);
        std::istream stream(&hidden);
        std::istream& in = memory ? static_cast<std::istream&>(inMemory) : stream;
        bool used = false;
        const std::string text =
            errorText([&] { CheckedForm::read(in, "Thing", [&](std::istream&) { used = true; }); });
        EXPECT_FALSE(used) << i;
        EXPECT_EQ(text.rfind("Thing: ", 0), 0u) << i << ": " << text;
        EXPECT_NE(text, "") << i;
      }
    }
  }
}

TEST(CheckedForm, Refusals)
{
  const auto refusal = [](const std::string& bytes, const std::string& what = "Thing") {
    std::istringstream in(bytes);
    return errorText([&] { CheckedForm::read(in, what, [](std::istream&) {}); });
  };
  const std::string form = formOf("some content");
  // An empty form says what to give: the bytes or the file it was saved as.
  EXPECT_EQ(refusal(""), "Thing: the saved form is empty: it holds no bytes. Give the bytes that save_to_buffer "
                         "returned, or the file that save_to_file wrote.");
  // Fewer bytes than the magic: the refusal gives their count and the least length of a form.
  EXPECT_EQ(refusal("x"),
            "Thing: the saved form is too short: it holds 1 byte, where a saved form has at least 16." + FIX);
  EXPECT_EQ(refusal("xxx"),
            "Thing: the saved form is too short: it holds 3 bytes, where a saved form has at least 16." + FIX);
  EXPECT_EQ(refusal(form.substr(0, form.size() - 1)),
            "Thing: the saved form is truncated or damaged (it ends before its check value)." + FIX);
  EXPECT_EQ(refusal("XXXXabc"), "Thing: Input file is corrupt, or not an Orvane file. First 4 bytes are 58 58 58 58. "
                                "Orvane saved objects start with 4f 52 56 43 (\"ORVC\")." +
                                    FIX);
  // A form of an earlier release begins with the saved-object header itself.
  EXPECT_EQ(refusal("NVRO\x00\x04\x05\x01", "CTile"),
            "CTile: the saved form has no check value: it was saved by an earlier release of this library, whose "
            "saved forms are no longer loaded; make it again and save it with this release");
  std::string damaged = form;
  damaged[10] ^= 1;
  EXPECT_EQ(refusal(damaged), "Thing: the saved form is damaged (its check value does not match its bytes)." + FIX);
  EXPECT_EQ(refusal("ORVC" + le32(CheckedForm::MAX_BLOCK_BYTES + 1)),
            "Thing: the saved form is damaged (a block of 16777217 bytes, more than the largest of 16777216)." + FIX);
  // Without a name, a form is named by the class its content's saved-object header names.
  std::ostringstream named;
  CheckedForm::write(named, [](std::ostream& c) {
    c.write("NVRO\x00\x04\x05\x01\x06\x00\x00\x00"
            "CTile\0"
            "\x07\x00\x00\x00",
            22);
  });
  damaged = named.str();
  damaged[26] ^= 1; // the context id
  EXPECT_EQ(refusal(damaged, ""), "CTile: the saved form is damaged (its check value does not match its bytes)." + FIX);
  EXPECT_EQ(refusal(form.substr(0, 6), ""),
            "saved object: the saved form is truncated or damaged (it ends before its check value)." + FIX);
  // A secret key is written by save_secret_key, which its fixes name (it named save_to_buffer,
  // which never writes the key).
  const std::string keyFix = " Give the bytes that save_secret_key returned (or the file that "
                             "save_secret_key_to_file wrote), unchanged (an undamaged copy).";
  EXPECT_EQ(refusal("", "secret key"), "secret key: the saved form is empty: it holds no bytes. Give the bytes that "
                                       "save_secret_key returned, or the file that save_secret_key_to_file wrote.");
  EXPECT_EQ(refusal(form.substr(0, form.size() - 1), "secret key"),
            "secret key: the saved form is truncated or damaged (it ends before its check value)." + keyFix);
  EXPECT_EQ(refusal(damaged, "secret key"),
            "secret key: the saved form is damaged (its check value does not match its bytes)." + keyFix);
  // Bytes after a whole buffer's form are named by the class its header names: a secret key's
  // ("SECRETKEY") in the user's words, with the call that writes it.
  const auto formNaming = [](const char* cls, std::size_t n) {
    std::ostringstream out;
    CheckedForm::write(out, [&](std::ostream& c) {
      c.write("NVRO\x00\x04\x05\x01", 8);
      c << le32(static_cast<uint32_t>(n + 1));
      c.write(cls, static_cast<std::streamsize>(n + 1));
      c << le32(7);
    });
    return out.str();
  };
  EXPECT_EQ(errorText([&] { CheckedForm::refuseBytesAfter(formNaming("SECRETKEY", 9) + "x", 1, "secret key"); }),
            "secret key: the saved form is damaged (1 byte follows its end, where a buffer holds one saved object). "
            "Give exactly the bytes that save_secret_key returned, unchanged, without bytes appended.");
  EXPECT_EQ(errorText([&] { CheckedForm::refuseBytesAfter(formNaming("CTile", 5) + "xy", 2); }),
            "CTile: the saved form is damaged (2 bytes follow its end, where a buffer holds one saved object). Give "
            "exactly the bytes that save_to_buffer returned, unchanged, without bytes appended.");

  // A stream that cannot be repositioned cannot be checked before it is read.
  HiddenBuf once(form, false);
  std::istream in(&once);
  EXPECT_EQ(errorText([&] { CheckedForm::read(in, "Thing", [](std::istream&) {}); }),
            "Thing: the input stream cannot be repositioned, which checking the saved form before reading it needs");
  // Content its reader leaves is refused.
  std::istringstream full(form);
  EXPECT_EQ(errorText([&] {
              CheckedForm::read(full, "Thing", [](std::istream& c) {
                std::string part(4, '\0');
                c.read(part.data(), 4);
              });
            }),
            "Thing: the saved form holds 8 bytes after those its reader took");
}

// Forms written or read inside the content of another are plain: the outer check value covers
// them. The content can be repositioned, backwards too.
TEST(CheckedForm, NestedFormsAndRepositioning)
{
  const std::string big = randomBytes(200000, 3);
  std::ostringstream out;
  CheckedForm::write(out, [&](std::ostream& c) {
    EXPECT_TRUE(CheckedForm::isContent(c));
    c << "head";
    CheckedForm::write(c, [&](std::ostream& inner) { inner << "inner"; });
    c.write(big.data(), static_cast<std::streamsize>(big.size()));
    EXPECT_EQ(static_cast<std::size_t>(c.tellp()), 9 + big.size());
  });
  EXPECT_FALSE(CheckedForm::isContent(out));
  const std::string form = out.str();
  for (bool memory : {true, false}) {
    HiddenBuf hidden(form, true);
    std::istringstream inMemory(form);
    std::istream stream(&hidden);
    std::istream& in = memory ? static_cast<std::istream&>(inMemory) : stream;
    CheckedForm::read(in, "Outer", [&](std::istream& c) {
      std::string head(4, '\0');
      c.read(head.data(), 4);
      EXPECT_EQ(head, "head");
      c.seekg(1); // backwards within the bytes at hand
      c.read(head.data(), 3);
      EXPECT_EQ(head.substr(0, 3), "ead");
      CheckedForm::read(c, "Inner", [](std::istream& inner) {
        std::string s(5, '\0');
        inner.read(s.data(), 5);
        EXPECT_EQ(s, "inner");
      });
      const std::streampos mark = c.tellg();
      EXPECT_EQ(mark, std::streampos(9));
      std::string rest(big.size(), '\0');
      c.read(rest.data(), static_cast<std::streamsize>(rest.size()));
      EXPECT_TRUE(rest == big);
      c.seekg(2);
      std::string again(3, '\0');
      c.read(again.data(), 3);
      EXPECT_EQ(again, "adi");
      c.seekg(mark + std::streamoff(150000));
      char one = 0;
      c.read(&one, 1);
      EXPECT_EQ(one, big[150000]);
      c.seekg(0, std::ios_base::end);
    });
  }
}

// Reads of every size in turn give the content and its position, through memory and a stream.
TEST(CheckedForm, ReadsOfEverySizeKeepTheirPosition)
{
  const std::string content = randomBytes(700000, 11);
  const std::string form = formOf(content);
  for (bool memory : {true, false}) {
    HiddenBuf hidden(form, true);
    std::istringstream inMemory(form);
    std::istream stream(&hidden);
    std::istream& in = memory ? static_cast<std::istream&>(inMemory) : stream;
    CheckedForm::read(in, "Thing", [&](std::istream& c) {
      std::size_t at = 0;
      for (std::size_t step = 3; at < content.size(); step = step * 11 % 150001 + 1) {
        const std::size_t k = std::min(step, content.size() - at);
        std::string part(k, '\0');
        c.read(part.data(), static_cast<std::streamsize>(k));
        ASSERT_TRUE(part == content.substr(at, k)) << at << " " << k;
        at += k;
        ASSERT_EQ(static_cast<std::size_t>(c.tellg()), at);
      }
    });
  }
}

// A writer that fails before 64 KiB of content leaves the stream as it was; one not finished
// leaves a form that no reader takes.
TEST(CheckedForm, FailedWritersLeaveNoForm)
{
  std::ostringstream out;
  EXPECT_EQ(errorText([&] {
              CheckedForm::write(out, [](std::ostream& c) {
                c << "partial";
                throw std::invalid_argument("refused");
              });
            }),
            "refused");
  EXPECT_EQ(out.str(), "");
  std::ostringstream unfinished;
  {
    CheckedFormWriter writer(unfinished);
    const std::string big = randomBytes(100000, 5);
    writer.content().write(big.data(), static_cast<std::streamsize>(big.size()));
  }
  std::istringstream in(unfinished.str());
  EXPECT_EQ(errorText([&] { CheckedForm::read(in, "Thing", [](std::istream&) {}); }),
            "Thing: the saved form is truncated or damaged (it ends before its check value)." + FIX);
}
