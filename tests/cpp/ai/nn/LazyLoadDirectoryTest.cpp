// The lazy-load directory a network holds: refused paths, what is removed and what is kept, one
// network of one process per directory, and the weight files gone with the network.

#include "NeuralNetTestUtils.h"
#include "ai/nn/network/LazyLoadDirectory.h"
#include "common/ErrorText.h"
#include "math/tile/TileTensorTestUtils.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

TEST(LazyLoadDirectoryTest, RefusedPaths)
{
  TileTempDir dir;
  const fs::path real = dir.getPath() / "real";
  fs::create_directories(real);
  fs::create_symlink(real, dir.getPath() / "link");
  touch(dir.getPath() / "file");
  struct Row
  {
    std::string path;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"", "Lazy-load directory must not be empty"},
      {"/", "Lazy-load directory must not be the root directory"},
      {"/./", "Lazy-load directory must not be the root directory"},
      {(dir.getPath() / "link").string(),
       "Lazy-load directory " + (dir.getPath() / "link").string() + " is a symbolic link"},
      {(dir.getPath() / "file").string(),
       "Lazy-load directory " + (dir.getPath() / "file").string() + " is not a directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { LazyLoadDirectory::take(row.path); }), row.message);
  }
  // Nothing behind the link was touched.
  EXPECT_TRUE(fs::exists(real));

  // A link planted as the lock file is not followed: refused, naming it and the fix.
  const fs::path planted = dir.getPath() / "planted";
  fs::create_directories(planted);
  fs::create_symlink(dir.getPath() / "victim", planted / LazyLoadDirectory::LOCK_FILE_NAME);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { LazyLoadDirectory::take(planted.string()); }),
            "Lazy-load directory " + planted.string() + ": its lock file " + LazyLoadDirectory::LOCK_FILE_NAME +
                " is a symbolic link, which is never followed: remove it, or give a directory of your own");
  EXPECT_FALSE(fs::exists(dir.getPath() / "victim"));
}

TEST(LazyLoadDirectoryTest, OnlyWeightFilesAreRemovedAndADirectoryHasOneHolder)
{
  TileTempDir dir;
  const fs::path d = dir.getPath() / "a" / "weights";
  {
    // A missing directory is created.
    const auto held = LazyLoadDirectory::take(d.string());
    EXPECT_TRUE(fs::is_directory(d));
  }
  for (const std::string name : {"layer_id_0_weight_id_0", "layer_id_12_weight_id_3", "notes.txt",
                                 "layer_id_x_weight_id_0", "layer_id_1_weight_id_", "layer_id_1_weight_id_2.bak"})
    touch(d / name);
  fs::create_directory(d / "sub");
  const auto held = LazyLoadDirectory::take(d.string());
  EXPECT_FALSE(fs::exists(d / "layer_id_0_weight_id_0"));
  EXPECT_FALSE(fs::exists(d / "layer_id_12_weight_id_3"));
  for (const std::string kept :
       {"notes.txt", "layer_id_x_weight_id_0", "layer_id_1_weight_id_", "layer_id_1_weight_id_2.bak", "sub"})
    EXPECT_TRUE(fs::exists(d / kept)) << kept;
  // The same directory, also by another path, is refused while held.
  const std::string other = (dir.getPath() / "a" / "." / "weights").string();
  EXPECT_EQ(errorOf<std::runtime_error>([&] { LazyLoadDirectory::take(other); }),
            "Lazy-load directory " + other + " is already used by another network");
}

TEST(LazyLoadDirectoryTest, ASecondNetworkIsRefusedAndFilesGoWithTheNetwork)
{
  TileTempDir dir;
  const fs::path d = dir.getPath() / "weights";
  fs::create_directories(d);
  touch(d / "mine.txt");
  const auto plain = loadPlainNet({"plain_mlp.onnx"});
  const auto he = tileMockup(256, 12);
  const HeProfile profile = makeNetProfile(
      *he, {.modeName = "regular_3D", .tileSizes = {8, 1, 32}, .lazyMode = LAZY_LOADING, .lazyLoadDir = d.string()});
  auto first = std::make_shared<NeuralNet>(*he);
  first->encodeEncrypt(*plain, profile);
  const auto weightFiles = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(d))
      n += LazyLoadDirectory::isWeightFileName(e.path().filename().string());
    return n;
  };
  EXPECT_GT(weightFiles(), 0);

  NeuralNet second(*he);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { second.encodeEncrypt(*plain, profile); }),
            "Lazy-load directory " + d.string() + " is already used by another network");
  EXPECT_FALSE(second.isInitialized());
  // The first network still predicts from its files.
  const DoubleTensor x = readFixtureTensor("plain_mlp_input.pb").getSlice(0, 0, 32);
  EXPECT_LT(maxAbsDifference(predictEncrypted(*first, x), predictOne(*plain, x)), 1e-6);

  first.reset();
  EXPECT_EQ(weightFiles(), 0);
  EXPECT_TRUE(fs::exists(d / "mine.txt"));
  // Released, the directory serves the next network.
  second.encodeEncrypt(*plain, profile);
  EXPECT_TRUE(second.isInitialized());
}

// Another process that holds the directory: a take is refused naming the directory and that
// process, and removes nothing; a killed holder leaves its weight files, which the next take
// removes; a release removes the lock file with the weight files.
TEST(LazyLoadDirectoryTest, AnotherProcessIsRefusedAndWhatAKilledOneLeftIsCleared)
{
  TileTempDir dir;
  const fs::path d = dir.getPath() / "weights";
  const fs::path leftover = d / "layer_id_0_weight_id_0";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    try {
      const auto held = LazyLoadDirectory::take(d.string());
      touch(leftover);
      const char c = 'r';
      if (::write(ready[1], &c, 1) == 1)
        ::pause(); // until killed
    } catch (...) {}
    ::_exit(1);
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { LazyLoadDirectory::take(d.string()); }),
            "Lazy-load directory " + d.string() + " is used by process " + std::to_string(child) + " (uid " +
                std::to_string(::geteuid()) +
                "): a lazy-load directory belongs to one process; give each process a directory of its own");
  EXPECT_TRUE(fs::exists(leftover));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(fs::exists(leftover));
  EXPECT_TRUE(fs::exists(d / LazyLoadDirectory::LOCK_FILE_NAME));
  {
    const auto held = LazyLoadDirectory::take(d.string());
    EXPECT_FALSE(fs::exists(leftover));
  }
  EXPECT_TRUE(fs::is_empty(d));
}

} // namespace
} // namespace orvane::test
