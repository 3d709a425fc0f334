/*
 * Checks files that carry a header, a body and a trailer with a check value, and that are tied to
 * the identity returned when they were written. The tests write an intact file through
 * CheckedFile, change it with plain file streams or write it again, then read it with or without
 * the expected identity. A table pairs each change with the exact refusal, which also fixes which
 * problem is reported when several apply. The last test covers paths that must be refused at
 * opening.
 */
#include "TestHelpers.h"
#include "common/ErrorText.h"
#include "hebase/utils/CheckedFile.h"
#include "hebase/utils/FileInputStream.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace orvane::test {
namespace {

// Reads the raw file, header and trailer included, without any of CheckedFile's checks; a file
// that can't be opened gives an empty string.
std::string checkedFileBytes(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void putCheckedFileBytes(const std::string& path, const std::string& bytes)
{
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before a test reads it.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Writes body under the owner id and returns the identity.
FileIdentity writeChecked(const std::string& path, uint64_t owner, const std::string& body)
{
  return CheckedFile::writeFile(path, 0600, owner, [&](std::ostream& out) { out << body; });
}

// Reads the whole body.
CheckedFile::Reader readAllInto(std::string& body)
{
  // The lambda holds a reference to body, so the string must outlive the reader.
  return [&body](std::istream& in) { body.assign(std::istreambuf_iterator<char>(in), {}); };
}

TEST(CheckedFileTest, RoundTripsBodiesOfEverySize)
{
  TempDir dir;
  const std::string path = dir / "f.bin";
  // Around the write chunk (64 KiB) and the check value's leaves (16 KiB).
  for (const std::size_t n :
       {std::size_t(0), std::size_t(1), std::size_t(16384), std::size_t(65537), std::size_t(300001)}) {
    SCOPED_TRACE(n);
    std::string body(n, '\0');
    // 131 is odd, so any 256 consecutive bytes take all 256 values, zero and newline among them; a
    // text-mode conversion would show.
    for (std::size_t i = 0; i < n; ++i)
      body[i] = static_cast<char>(i * 131 + 7);
    const FileIdentity written = writeChecked(path, 42, body);
    EXPECT_EQ(written.ownerId, 42u);
    EXPECT_EQ(checkedFileBytes(path).size(), n + CheckedFile::HEADER_BYTES + CheckedFile::TRAILER_BYTES);
    std::string read;
    EXPECT_EQ(CheckedFile::readFile("test", path, written, readAllInto(read)), written);
    EXPECT_EQ(read, body);
    // Without an expected identity, an intact file is accepted and its stored identity returned.
    EXPECT_EQ(CheckedFile::readFile("test", path, std::nullopt, readAllInto(read)), written);
  }
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits. The mode is checked after the path has been written five
  // times, so rewriting must keep it at 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// What a reader refuses, and how it says so.
struct CheckedFileRefusalRow
{
  const char* name;
  // Changes the intact file (body "0123456789abcdef", owner 7); returns the expected identity
  // to read with (nullopt: none).
  std::function<std::optional<FileIdentity>(const std::string& path, const FileIdentity& written)> prepare;
  // The reader (nullptr: read the whole body).
  std::function<void(std::istream&)> reader;
  // Only the text after "refused: "; the test adds the path, which differs from run to run.
  std::string reason;
};

class CheckedFileRefusalTest : public ::testing::TestWithParam<CheckedFileRefusalRow>
{};

TEST_P(CheckedFileRefusalTest, RefusesWithTheReason)
{
  TempDir dir;
  const std::string path = dir / "f.bin";
  const FileIdentity written = writeChecked(path, 7, "0123456789abcdef");
  const std::optional<FileIdentity> expected = GetParam().prepare(path, written);
  std::string body;
  // A row without a reader of its own consumes the whole body, so leftover bytes can't be the
  // cause of its refusal.
  const CheckedFile::Reader reader = GetParam().reader ? GetParam().reader : readAllInto(body);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { CheckedFile::readFile("test", path, expected, reader); }),
            "test file " + path + " refused: " + GetParam().reason);
}

// Flips the lowest bit of one byte, leaving the file size alone. The offset must lie inside the
// file; it is not checked. Returning nullopt means the refusal must come from the file's own
// content, not from a comparison of identities.
std::optional<FileIdentity> flipByte(const std::string& path, std::size_t at)
{
  std::string bytes = checkedFileBytes(path);
  bytes[at] = static_cast<char>(bytes[at] ^ 1);
  putCheckedFileBytes(path, bytes);
  return std::nullopt;
}

// The rows fix the order of the reports. Wrong magic and version are named as such rather than as
// damage: flipping a bit at offset 5 turns version 1 into 1 + 256 = 257. The check value also
// covers the owner id, so changing that is damage even when no owner is expected. When the reader
// throws, its message is the reason only if the file is intact; on a damaged file the same
// exception gives way to the damage report.
const CheckedFileRefusalRow checkedFileRefusalRows[] = {
    {"BodyByteChanged", [](const std::string& p, const FileIdentity&) { return flipByte(p, 20); }, nullptr,
     "the file is damaged (check value mismatch)"},
    {"TrailerByteChanged", [](const std::string& p, const FileIdentity&) { return flipByte(p, 40); }, nullptr,
     "the file is damaged (check value mismatch)"},
    {"OwnerChangedWithoutExpectation", [](const std::string& p, const FileIdentity&) { return flipByte(p, 9); },
     nullptr, "the file is damaged (check value mismatch)"},
    {"Truncated",
     [](const std::string& p, const FileIdentity&) {
       // One byte less still leaves room for header and trailer, so this is reported as damage,
       // not as a short file.
       std::filesystem::resize_file(p, std::filesystem::file_size(p) - 1);
       return std::optional<FileIdentity>();
     },
     nullptr, "the file is damaged (check value mismatch)"},
    {"TooShort",
     [](const std::string& p, const FileIdentity&) {
       putCheckedFileBytes(p, "short");
       return std::optional<FileIdentity>();
     },
     nullptr, "the file is too short (5 bytes)"},
    {"AnotherFormat",
     [](const std::string& p, const FileIdentity&) {
       // 64 bytes are enough to get past the length check, so the magic is what fails.
       putCheckedFileBytes(p, std::string(64, 'x'));
       return std::optional<FileIdentity>();
     },
     nullptr, "not a file the library wrote (wrong magic)"},
    {"AnotherVersion", [](const std::string& p, const FileIdentity&) { return flipByte(p, 5); }, nullptr,
     "unsupported version 257"},
    {"AnotherOwner",
     [](const std::string& p, const FileIdentity& w) {
       // The new file is valid in itself; only the comparison with the earlier identity, owner 7,
       // refuses it.
       writeChecked(p, 8, "0123456789abcdef");
       return std::optional<FileIdentity>(w);
     },
     nullptr, "written by another owner"},
    {"WrittenAgain",
     [](const std::string& p, const FileIdentity& w) {
       // Owner and body length stay the same, so the identity must also tell one write from the
       // next.
       writeChecked(p, 7, "fedcba9876543210");
       return std::optional<FileIdentity>(w);
     },
     nullptr, "not the file that was written (it was written again since)"},
    {"BytesLeftByTheReader", [](const std::string&, const FileIdentity& w) { return std::optional<FileIdentity>(w); },
     [](std::istream& in) {
       // Takes 4 of the 16 body bytes; the 12 left over must cause a refusal although the file is
       // intact.
       char c[4];
       in.read(c, 4);
     },
     "bytes after the end of the data"},
    {"ReaderRefusal", [](const std::string&, const FileIdentity& w) { return std::optional<FileIdentity>(w); },
     [](std::istream&) { throw std::invalid_argument("bad content"); }, "bad content"},
    {"ReaderRefusalOfADamagedFile", [](const std::string& p, const FileIdentity&) { return flipByte(p, 20); },
     [](std::istream&) { throw std::invalid_argument("bad content"); }, "the file is damaged (check value mismatch)"},
};

INSTANTIATE_TEST_SUITE_P(Rows, CheckedFileRefusalTest, ::testing::ValuesIn(checkedFileRefusalRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CheckedFileTest, OpensRegularFilesOnlyAndNeverBlocks)
{
  TempDir dir;
  writeChecked(dir / "target.bin", 1, "data");
  // The target is a valid checked file, so only the link itself can be the reason for refusal.
  std::filesystem::create_symlink(dir / "target.bin", dir / "link.bin");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "sub");
  const struct
  {
    std::string name;
    std::string reason;
  } rows[] = {
      {"link.bin", "the path is a symbolic link"},
      {"fifo", "the path is not a regular file"}, // opening would block without a writer
      {"sub", "the path is not a regular file"},
      {"missing.bin", "No such file or directory"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = dir / row.name;
    std::string body;
    EXPECT_EQ(
        errorOf<std::runtime_error>([&] { CheckedFile::readFile("test", path, std::nullopt, readAllInto(body)); }),
        "Failed to open file " + path + ": " + row.reason);
    // FileInputStream must refuse the same paths with the same text, already in its constructor.
    EXPECT_EQ(errorOf<std::runtime_error>([&] { FileInputStream in(path); }),
              "Failed to open file " + path + ": " + row.reason);
  }
}

} // namespace
} // namespace orvane::test
