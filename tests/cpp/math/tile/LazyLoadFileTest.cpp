// The files of sleeping LAZY_LOADING tensors: a wakeup takes back only the file its tensor wrote,
// intact, and a file that is not one stays unread; the files are owner-only.
#include "hebase/utils/CheckedFile.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/PTileTensor.h"
#include "math/tile/TTEncoder.h"
#include "math/tile/TileTensorTestUtils.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <sys/stat.h>

namespace orvane::lazy_load_file_test {

using test::countingTensor;
using test::errorOf;
using test::tileMockup;
using test::TileTempDir;

// Returns a packed LAZY_LOADING tensor of countingTensor({6, 5}) (first value first) that
// sleeps in path; encrypted or plain.
std::unique_ptr<TileTensor> lazyCounting(const HeContext& he, bool encrypted, const std::string& path, double first = 1)
{
  const TTEncoder enc(he);
  std::unique_ptr<TileTensor> t;
  if (encrypted) {
    auto c = std::make_unique<CTileTensor>(he);
    enc.encodeEncrypt(*c, TTShape({4, 4}), countingTensor({6, 5}, first), 5);
    t = std::move(c);
  } else {
    auto p = std::make_unique<PTileTensor>(he);
    enc.encode(*p, TTShape({4, 4}), countingTensor({6, 5}, first), 5);
    t = std::move(p);
  }
  t->setLazyMode(LAZY_LOADING);
  t->setLazyLoadFile(path);
  return t;
}

// Returns the values of an awake tensor of either kind.
std::vector<double> lazyValues(const HeContext& he, const TileTensor& t)
{
  const TTEncoder enc(he);
  if (t.isEncrypted())
    return enc.decryptDecodeDouble(dynamic_cast<const CTileTensor&>(t)).getFlattened();
  return enc.decodeDouble(dynamic_cast<const PTileTensor&>(t)).getFlattened();
}

std::string lazyFileBytes(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// One way of finding another file than the one written at a sleeping tensor's path.
struct LazyFileRow
{
  const char* name;
  // Changes what is at path, where the tensor slept; he is the tensor's context.
  std::function<void(const HeContext& he, bool encrypted, const std::string& path)> replace;
  // The expected refusal, after the path.
  std::string reason;
  // True when the message is the opening's ("Failed to open file <path>: ..."), else the
  // file's refusal ("lazy-load file <path> refused: ...").
  bool openError = false;
};

class LazyWakeupRefusal : public ::testing::TestWithParam<std::tuple<LazyFileRow, bool>>
{};

TEST_P(LazyWakeupRefusal, TheTensorStaysAsleep)
{
  const auto& [row, encrypted] = GetParam();
  TileTempDir dir;
  auto he = tileMockup(16, 6);
  const std::string path = dir.file("weights.bin");
  auto t = lazyCounting(*he, encrypted, path);
  t->sleep(true);
  row.replace(*he, encrypted, path);
  const std::string prefix =
      row.openError ? "Failed to open file " + path + ": " : "lazy-load file " + path + " refused: ";
  EXPECT_EQ(errorOf<std::runtime_error>([&] { t->wakeup(); }), prefix + row.reason);
  EXPECT_TRUE(t->isSleeping());
  EXPECT_EQ(t->getEstimatedMemoryUsageBytes(), -1);
}

// Saves an empty (unpacked) tensor of the kind at path, framed as a file the library writes or
// as its plain saved form.
void putUnpackedTensor(const HeContext& he, bool encrypted, const std::string& path, bool framed)
{
  std::unique_ptr<TileTensor> empty;
  if (encrypted)
    empty = std::make_unique<CTileTensor>(he);
  else
    empty = std::make_unique<PTileTensor>(he);
  if (framed)
    CheckedFile::writeFile(path, 0600, CheckedFile::newOwnerId(), [&](std::ostream& out) { empty->save(out); });
  else
    empty->saveToFile(path);
}

const LazyFileRow lazyFileRows[] = {
    // The saved form of an unpacked tensor once made a wakeup read tile 0 of an empty list.
    {"UnpackedTensorSaved",
     [](const HeContext& he, bool c, const std::string& p) { putUnpackedTensor(he, c, p, false); },
     "not a file the library wrote (wrong magic)"},
    {"UnpackedTensorOfAnotherOwner",
     [](const HeContext& he, bool c, const std::string& p) { putUnpackedTensor(he, c, p, true); },
     "written by another owner"},
    // Another tensor given the same path overwrote the file.
    {"AnotherTensorAtTheSamePath",
     [](const HeContext& he, bool c, const std::string& p) { lazyCounting(he, c, p, 100)->sleep(true); },
     "written by another owner"},
    {"DamagedFile",
     [](const HeContext&, bool, const std::string& p) {
       std::string bytes = lazyFileBytes(p);
       bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 4);
       std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
     },
     "the file is damaged (check value mismatch)"},
    // A FIFO would block the reader for ever.
    {"Fifo",
     [](const HeContext&, bool, const std::string& p) {
       std::filesystem::remove(p);
       ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
     },
     "the path is not a regular file", true},
    {"SymbolicLinkToTheFile",
     [](const HeContext&, bool, const std::string& p) {
       std::filesystem::rename(p, p + ".real");
       std::filesystem::create_symlink(p + ".real", p);
     },
     "the path is a symbolic link", true},
};

INSTANTIATE_TEST_SUITE_P(Rows, LazyWakeupRefusal,
                         ::testing::Combine(::testing::ValuesIn(lazyFileRows), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_Encrypted" : "_Plain");
                         });

TEST(LazyLoadFileTest, CopiesWakeOnlyFromTheFileTheyShare)
{
  TileTempDir dir;
  auto he = tileMockup(16, 6);
  const std::string path = dir.file("weights.bin");
  for (bool encrypted : {true, false}) {
    SCOPED_TRACE(encrypted);
    auto t = lazyCounting(*he, encrypted, path);
    t->sleep(true);
    // A copy made while asleep shares the file and wakes from it.
    std::unique_ptr<TileTensor> copy;
    if (encrypted)
      copy = std::make_unique<CTileTensor>(dynamic_cast<const CTileTensor&>(*t));
    else
      copy = std::make_unique<PTileTensor>(dynamic_cast<const PTileTensor&>(*t));
    copy->wakeup();
    EXPECT_EQ(lazyValues(*he, *copy), countingTensor({6, 5}).getFlattened());
    copy->sleep(false);
    // The original writes the path again: the copy's file is gone, the copy does not take the
    // new one for it.
    t->wakeup();
    t->sleep(true);
    EXPECT_EQ(errorOf<std::runtime_error>([&] { copy->wakeup(); }),
              "lazy-load file " + path + " refused: not the file that was written (it was written again since)");
    EXPECT_TRUE(copy->isSleeping());
    t->wakeup();
    EXPECT_EQ(lazyValues(*he, *t), countingTensor({6, 5}).getFlattened());
    // A file moved with the tensor's new path is still the one written.
    t->sleep(true);
    std::filesystem::rename(path, dir.file("moved.bin"));
    t->setLazyLoadFile(dir.file("moved.bin"));
    t->wakeup();
    EXPECT_EQ(lazyValues(*he, *t), countingTensor({6, 5}).getFlattened());
    // sleep(false) needs a file this tensor wrote: a path alone is not one.
    auto unsaved = lazyCounting(*he, encrypted, dir.file("moved.bin"));
    EXPECT_THROW(unsaved->sleep(false), std::logic_error);
    EXPECT_TRUE(unsaved->getIsPacked());
  }
}

TEST(LazyLoadFileTest, FilesAreOwnerOnly)
{
  TileTempDir dir;
  auto he = tileMockup(16, 6);
  const std::string path = dir.file("weights.bin");
  for (bool encrypted : {true, false}) {
    SCOPED_TRACE(encrypted);
    // A file readable by others at the path is replaced by an owner-only one.
    std::ofstream(path) << "old";
    std::filesystem::permissions(path, std::filesystem::perms(0644));
    auto t = lazyCounting(*he, encrypted, path);
    t->sleep(true);
    auto privateFile = lazyCounting(*he, encrypted, "");
    privateFile->sleep(true);
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.getPath())) {
      if (!e.is_regular_file())
        continue;
      struct stat st;
      ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
    }
  }
}

} // namespace orvane::lazy_load_file_test
