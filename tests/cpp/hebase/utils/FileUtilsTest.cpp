#include "TestHelpers.h"
#include "common/EndlessFiles.h"
#include "common/HangGuard.h"
#include "common/ResourcesDir.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/FileUtils.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

using namespace orvane;
using namespace orvane::test;
namespace fsys = std::filesystem;

namespace {

/// EnvGuard sets or unsets one environment variable and restores it at scope exit.
class EnvGuard
{
public:
  EnvGuard(const char* name, const char* value) : name(name)
  {
    if (const char* old = std::getenv(name))
      saved = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~EnvGuard()
  {
    if (saved)
      ::setenv(name, saved->c_str(), 1);
    else
      ::unsetenv(name);
  }

private:
  const char* name;
  std::optional<std::string> saved;
};

struct EnvCase
{
  const char* var;
  std::string (*get)();
  const char* fallback;
};

class EnvDirs : public testing::TestWithParam<EnvCase>
{};

TEST_P(EnvDirs, DefaultSetAndEmpty)
{
  const EnvCase& c = GetParam();
  {
    EnvGuard g(c.var, nullptr);
    EXPECT_EQ(c.get(), c.fallback);
  }
  {
    EnvGuard g(c.var, "/data/out");
    EXPECT_EQ(c.get(), "/data/out");
  }
  {
    EnvGuard g(c.var, "");
    EXPECT_EQ(c.get(), "");
  }
}

INSTANTIATE_TEST_SUITE_P(FileUtils, EnvDirs,
                         testing::Values(EnvCase{"ORVANE_OUTPUT_DIR", getOutputDir, "./output"},
                                         EnvCase{"ORVANE_EXAMPLES_OUTPUT_DIR", getExamplesOutputDir, "./output"},
                                         EnvCase{"ORVANE_TESTS_OUTPUT_DIR", getTestsOutputDir, "./output"},
                                         EnvCase{"ORVANE_EXAMPLES_DIR", getExamplesDir, "../examples"},
                                         EnvCase{"ORVANE_DATA_SETS_DIR", getDataSetsDir, "../examples/data"},
                                         EnvCase{"ORVANE_TEST_DATA_DIR", getTestDataDir, "../test/data"}),
                         [](const testing::TestParamInfo<EnvCase>& info) { return std::string(info.param.var); });

/// WorkingDir makes a directory the working directory and restores the old one at scope exit.
class WorkingDir
{
public:
  explicit WorkingDir(const std::string& dir) : saved(fsys::current_path()) { fsys::current_path(dir); }
  ~WorkingDir() { fsys::current_path(saved); }

private:
  fsys::path saved;
};

// With ORVANE_RESOURCES_DIR unset, "../resources" comes first, then the checkout's folder that the
// build compiled in, so that a program started anywhere finds it; a set variable is the only place.
TEST(FileUtils, ResourcesFromAnyWorkingDirectory)
{
  const std::string checkout = repositoryResourcesDir();
  TempDir dir;
  fsys::create_directories(dir / "beside/resources/er");
  fsys::create_directories(dir / "beside/bin");
  fsys::create_directories(dir / "elsewhere");
  std::ofstream(dir / "beside/resources/er/nick_to_name.csv") << "nickname,name\n";
  {
    EnvGuard unset("ORVANE_RESOURCES_DIR", nullptr);
    EXPECT_EQ(getResourcesDirCandidates(), (std::vector<std::string>{"../resources", checkout}));
    {
      WorkingDir cwd(dir / "elsewhere");
      EXPECT_EQ(getResourcesDir(), checkout);
      EXPECT_EQ(findResourceFile("optimizer/seal.json", "x"), checkout + "/optimizer/seal.json");
      EXPECT_EQ(findResourceFile("er/nick_to_name.csv", "x"), checkout + "/er/nick_to_name.csv");
    }
    {
      WorkingDir cwd(dir / "beside/bin");
      EXPECT_EQ(getResourcesDir(), "../resources");
      EXPECT_EQ(findResourceFile("er/nick_to_name.csv", "x"), "../resources/er/nick_to_name.csv");
      // A file the folder beside lacks comes from the next folder.
      EXPECT_EQ(findResourceFile("optimizer/seal.json", "x"), checkout + "/optimizer/seal.json");
      EXPECT_EQ(thrownMessage<std::runtime_error>([] { findResourceFile("er/missing.csv", "Not found: "); }),
                "Not found: ../resources/er/missing.csv: looked in ../resources and " + checkout +
                    "; set ORVANE_RESOURCES_DIR to the resources folder that holds er/missing.csv");
    }
  }
  for (const std::string& set : {dir / "beside/resources", std::string("/nonexistent-orvane-resources")}) {
    SCOPED_TRACE(set);
    EnvGuard var("ORVANE_RESOURCES_DIR", set.c_str());
    WorkingDir cwd(dir / "beside/bin");
    EXPECT_EQ(getResourcesDir(), set);
    EXPECT_EQ(getResourcesDirCandidates(), std::vector<std::string>{set});
    EXPECT_EQ(thrownMessage<std::runtime_error>([] { findResourceFile("optimizer/seal.json", "Not found: "); }),
              "Not found: " + set + "/optimizer/seal.json: looked in " + set +
                  ", named by ORVANE_RESOURCES_DIR; set ORVANE_RESOURCES_DIR to the resources folder that holds "
                  "optimizer/seal.json");
  }
  // An empty variable counts as unset: it used to send the lookup to the root of the file system
  // ("" + "/optimizer/seal.json").
  EnvGuard empty("ORVANE_RESOURCES_DIR", "");
  WorkingDir cwd(dir / "elsewhere");
  EXPECT_EQ(getResourcesDirCandidates(), (std::vector<std::string>{"../resources", checkout}));
  EXPECT_EQ(getResourcesDir(), checkout);
  EXPECT_EQ(findResourceFile("optimizer/seal.json", "x"), checkout + "/optimizer/seal.json");
  EXPECT_EQ(thrownMessage<std::runtime_error>([] { findResourceFile("er/missing.csv", "Not found: "); }),
            "Not found: ../resources/er/missing.csv: looked in ../resources and " + checkout +
                "; set ORVANE_RESOURCES_DIR to the resources folder that holds er/missing.csv");
}

TEST(FileUtils, UniqueTempDirsAreUnpredictableAndPrivate)
{
  TempDir dir;
  EnvGuard g("ORVANE_TEMP_DIR", (dir / "base").c_str());
  const std::string a = getUniqueTempDir();
  const std::string b = getUniqueTempDir();
  EXPECT_NE(a, b);
  const std::string prefix = (dir / "base") + "/orvane_";
  EXPECT_EQ(a.rfind(prefix, 0), 0u);
  EXPECT_EQ(a.size(), prefix.size() + 16);
  EXPECT_FALSE(fsys::exists(a));

  const std::string created = FileUtils::createUniqueTempDir();
  EXPECT_EQ(created.rfind(prefix, 0), 0u);
  struct stat st
  {};
  ASSERT_EQ(::stat(created.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_NE(FileUtils::createUniqueTempDir(), created);
}

// The base of the temporary folders: the library's variable, else the system's (TMPDIR, else /tmp),
// an empty variable counting as unset; never the working folder.
TEST(FileUtils, BaseTempDirIsNeverTheWorkingFolder)
{
  const struct
  {
    const char* own;
    const char* system;
    const char* expected;
  } rows[] = {
      {nullptr, nullptr, "/tmp"},   {nullptr, "/sys/tmp", "/sys/tmp"}, {"", "", "/tmp"},
      {"", "/sys/tmp", "/sys/tmp"}, {"/own", "/sys/tmp", "/own"},      {"rel", nullptr, "rel"},
  };
  for (const auto& row : rows) {
    EnvGuard own("ORVANE_TEMP_DIR", row.own);
    EnvGuard system("TMPDIR", row.system);
    EXPECT_EQ(getBaseTempDir(), row.expected);
  }
}

// A temporary folder is made only below a base that no other user can change: what each base
// gives (the folder made, owner-only) or the refusal that names it. Folders and links of another
// owner need root to be made here; without it those rows are skipped.
TEST(FileUtils, UniqueTempDirRefusesBasesOthersCanChange)
{
  TempDir dir;
  fsys::create_directory(dir / "mine");
  fsys::create_directory(dir / "open");
  fsys::permissions(dir / "open", fsys::perms::all);
  fsys::create_directory(dir / "sticky");
  fsys::permissions(dir / "sticky", fsys::perms::all | fsys::perms::sticky_bit);
  fsys::create_directory(dir / "theirs");
  fsys::permissions(dir / "theirs", fsys::perms::all);
  fsys::create_symlink(dir / "mine", dir / "my_link");
  fsys::create_symlink(dir / "mine", dir / "their_link");
  std::ofstream(dir / "file") << "x";
  const bool root =
      ::chown((dir / "theirs").c_str(), 4242, 4242) == 0 && ::lchown((dir / "their_link").c_str(), 4242, 4242) == 0;
  const std::string fix = ": set ORVANE_TEMP_DIR to a folder of your own";
  const struct
  {
    std::string base;
    std::string error; // empty: a folder is made below the base
    bool needsRoot;
  } rows[] = {
      {dir / "mine", "", false},
      {dir / "missing/nested", "", false}, // made, owner-only
      {dir / "sticky", "", false},         // as /tmp
      {dir / "my_link", "", false},
      {dir / "open",
       " (named by ORVANE_TEMP_DIR) may be changed by every user (writable by all, without the sticky bit)", false},
      {dir / "file", " (named by ORVANE_TEMP_DIR) cannot be opened as a folder: Not a directory", false},
      {dir / "theirs", " (named by ORVANE_TEMP_DIR) belongs to another user (uid 4242)", true},
      {dir / "their_link", " (named by ORVANE_TEMP_DIR) is a symbolic link of another user (uid 4242)", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.base);
    if (row.needsRoot && !root)
      continue;
    EnvGuard g("ORVANE_TEMP_DIR", row.base.c_str());
    if (!row.error.empty()) {
      EXPECT_EQ(thrownMessage<std::runtime_error>([] { FileUtils::createUniqueTempDir(); }),
                "Temporary folder " + row.base + row.error + fix);
      continue;
    }
    const std::string made = FileUtils::createUniqueTempDir();
    EXPECT_EQ(made.rfind(row.base + "/orvane_", 0), 0u);
    struct stat st
    {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
  }
  struct stat st
  {};
  ASSERT_EQ(::stat((dir / "missing").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fsys::is_empty(dir / "open"));
  // The system's folder must exist: it is named, never made.
  EnvGuard own("ORVANE_TEMP_DIR", nullptr);
  EnvGuard system("TMPDIR", (dir / "gone").c_str());
  EXPECT_EQ(thrownMessage<std::runtime_error>([] { FileUtils::createUniqueTempDir(); }),
            "Temporary folder " + (dir / "gone") + " (named by TMPDIR) cannot be used: No such file or directory" +
                fix);
  EXPECT_FALSE(fsys::exists(dir / "gone"));
}

TEST(FileUtils, DirectoryHelpers)
{
  TempDir dir;
  EXPECT_EQ(thrownMessage<std::runtime_error>([] { FileUtils::removeDir("ab"); }),
            "A folder to remove must be named by at least 3 characters");
  EXPECT_NO_THROW(FileUtils::removeDir(dir / "missing"));
  EXPECT_EQ(thrownMessage<std::runtime_error>([] { FileUtils::createCleanDir("./ab"); }),
            "Cannot create a clean directory ./ab with 2 characters, name must contain at least 3 characters");

  FileUtils::createDir(dir / "d");
  std::ofstream(dir / "d/f") << "x";
  FileUtils::createDir(dir / "d"); // existing: unchanged
  EXPECT_TRUE(fsys::exists(dir / "d/f"));
  FileUtils::createCleanDir(dir / "d");
  EXPECT_TRUE(fsys::is_empty(dir / "d"));
  EXPECT_THROW(FileUtils::createDir(dir / "no/parent"), std::runtime_error);
  EXPECT_TRUE(FileUtils::fileExists(dir / "d"));
  EXPECT_FALSE(FileUtils::fileExists(dir / "nothing"));
}

TEST(FileUtils, OpenStreams)
{
  TempDir dir;
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] {
              FileUtils::openIfstream(dir / "missing", std::ios::binary, std::ios::badbit, SETTINGS_READ_LIMIT);
            }),
            "Failed to open file " + (dir / "missing") + ": No such file or directory");
  EXPECT_EQ(thrownMessage<std::runtime_error>(
                [&] { FileUtils::openOfstream(dir / "no/such", std::ios::binary, std::ios::badbit); }),
            "Failed to open file " + (dir / "no/such"));
  {
    std::ofstream o = FileUtils::openOfstream(dir / "f", std::ios::binary, std::ios::badbit | std::ios::failbit);
    o << "abc";
  }
  FileInputStream i =
      FileUtils::openIfstream(dir / "f", std::ios::binary, std::ios::badbit | std::ios::failbit, SETTINGS_READ_LIMIT);
  EXPECT_EQ(i.exceptions(), std::ios::badbit | std::ios::failbit);
  char buf[4];
  EXPECT_THROW(i.read(buf, 4), std::ios_base::failure);
  // A NUL would cut the name short at the system call ("f\0x" would open "f").
  const std::string nul = dir / "f" + std::string(1, '\0') + "x";
  EXPECT_EQ(thrownMessage<std::invalid_argument>(
                [&] { FileUtils::openIfstream(nul, std::ios::binary, {}, SETTINGS_READ_LIMIT); }),
            "File name contains a NUL character");
  EXPECT_THROW(FileUtils::openOfstream(nul, std::ios::binary, {}), std::invalid_argument);
}

// A name a user gives is read when it is a regular file or a link to one; anything else is
// refused at once with the path and the reason, never waited on (a FIFO without a writer) nor
// read (a device).
TEST(FileUtils, OpenIfstreamReadsRegularFilesOnly)
{
  TempDir dir;
  std::ofstream(dir / "f") << "abc";
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fsys::create_directory(dir / "sub");
  fsys::create_symlink(dir / "f", dir / "link");
  fsys::create_symlink(dir / "fifo", dir / "fifo_link");
  fsys::create_symlink("/dev/zero", dir / "zero_link");
  fsys::create_symlink(dir / "sub", dir / "sub_link");
  fsys::create_symlink(dir / "gone", dir / "dangling");
  const std::string notRegular = "the path is not a regular file";
  const struct
  {
    std::string path;
    std::string error; // empty: opened and read
  } rows[] = {
      {dir / "f", ""},
      {dir / "link", ""}, // a link to a regular file is what the user meant
      {dir / "fifo", notRegular},
      {dir / "fifo_link", notRegular},
      {dir / "sub", notRegular},
      {dir / "sub_link", notRegular},
      {"/dev/zero", notRegular},
      {dir / "zero_link", notRegular},
      {dir / "dangling", "No such file or directory"},
      {dir / "no/such", "No such file or directory"},
      {dir / "sub/", "the path names a directory"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    const std::string error = errorOfWithoutHang(row.path, [&] {
      FileInputStream in = FileUtils::openIfstream(row.path, std::ios::binary, std::ios::badbit, SETTINGS_READ_LIMIT);
      std::string text;
      std::getline(in, text);
      EXPECT_EQ(text, "abc");
    });
    EXPECT_EQ(error, row.error.empty() ? "<no exception>" : "Failed to open file " + row.path + ": " + row.error);
  }
}

// A regular file that would be read without end, or whose read fails, is refused with the path and
// the reason, within the first buffer: a failing read used to end the file, a procfs file was read
// on and on, and a huge sparse file to its end. A refused read throws whatever the caller's mask.
TEST(FileUtils, ReadsAreBoundedAndFailLoudly)
{
  TempDir dir;
  for (const std::string kind : ENDLESS_FILE_KINDS) {
    SCOPED_TRACE(kind);
    const std::string path = dir / kind;
    makeEndlessFile(kind, path);
    const std::string expected = "Failed to read file " + path + ": " +
                                 endlessFileReason(kind, "the 16 MiB a settings or resource file may hold");
    for (const std::ios::iostate mask : {std::ios::goodbit, std::ios::badbit | std::ios::failbit}) {
      EXPECT_EQ(errorOfWithoutHang(path,
                                   [&] {
                                     FileInputStream in =
                                         FileUtils::openIfstream(path, std::ios::binary, mask, SETTINGS_READ_LIMIT);
                                     std::string line;
                                     while (std::getline(in, line)) {}
                                   }),
                expected);
    }
    EXPECT_EQ(errorOfWithoutHang(path, [&] { FileUtils::readFile(path, SETTINGS_READ_LIMIT); }), expected);
  }
}

// The bound of a kind: a file of exactly that size is read, a larger one refused on opening; a
// file that grows while read is read to its new end, and refused once it passes the bound.
TEST(FileUtils, ReadLimitOfAKind)
{
  TempDir dir;
  constexpr ReadLimit tiny{"tiny file", 8};
  std::ofstream(dir / "eight") << "01234567";
  std::ofstream(dir / "nine") << "012345678";
  EXPECT_EQ(FileUtils::readFile(dir / "eight", tiny), "01234567");
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { FileUtils::readFile(dir / "nine", tiny); }),
            "Failed to read file " + (dir / "nine") + ": it holds 9 bytes, more than the 8 bytes a tiny file may hold");

  // Grows while read: the reader reads beyond the size stated on opening, up to the bound.
  std::ofstream(dir / "growing") << "0123";
  FileInputStream in = FileUtils::openIfstream(dir / "growing", std::ios::binary, std::ios::badbit, tiny);
  char c[4];
  in.read(c, 4);
  std::ofstream(dir / "growing", std::ios::app) << "4567";
  EXPECT_EQ(FileUtils::readStream(in), "4567");
  std::ofstream(dir / "growing", std::ios::app) << "8";
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { FileUtils::readStream(in); }),
            "Failed to read file " + (dir / "growing") + ": it holds more than the 8 bytes a tiny file may hold");

  // Bounds are stated in whole MiB or GiB where they are.
  std::ofstream(dir / "big").close();
  std::filesystem::resize_file(dir / "big", (uint64_t{16} << 20) + 1);
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { FileUtils::readFile(dir / "big", SETTINGS_READ_LIMIT); }),
            "Failed to read file " + (dir / "big") +
                ": it holds 16777217 bytes, more than the 16 MiB a settings or resource file may hold");
}

// The stream keeps the mode's start position and the size; a moved stream reads on.
TEST(FileUtils, OpenIfstreamPositionAndMove)
{
  TempDir dir;
  std::ofstream(dir / "f") << "0123456789";
  FileInputStream atEnd =
      FileUtils::openIfstream(dir / "f", std::ios::binary | std::ios::ate, std::ios::badbit, SETTINGS_READ_LIMIT);
  EXPECT_EQ(atEnd.tellg(), 10);
  EXPECT_EQ(atEnd.fileSize(), 10u);
  FileInputStream first =
      FileUtils::openIfstream(dir / "f", std::ios::binary, std::ios::badbit | std::ios::failbit, SETTINGS_READ_LIMIT);
  char c[3];
  first.read(c, 3);
  FileInputStream moved(std::move(first));
  EXPECT_EQ(moved.exceptions(), std::ios::badbit | std::ios::failbit);
  EXPECT_EQ(moved.getPath(), dir / "f");
  EXPECT_EQ(moved.tellg(), 3);
  std::string rest;
  moved >> rest;
  EXPECT_EQ(rest, "3456789");
  EXPECT_EQ(first.rdbuf(), nullptr);
}

TEST(FileUtils, Extensions)
{
  EXPECT_EQ(FileUtils::extractExtension("model.onnx"), ".onnx");
  EXPECT_EQ(FileUtils::extractExtension("dir.x/model"), "");
  EXPECT_TRUE(FileUtils::pathHasSeparators("a\\b"));
  EXPECT_FALSE(FileUtils::pathHasSeparators("ab"));
  EXPECT_EQ(FileUtils::extractFileExtensions({"a", "b.c"}, {}), (std::vector<std::string>{"", ".c"}));
  EXPECT_EQ(thrownMessage<std::invalid_argument>([] {
              FileUtils::extractFileExtensions({"a.txt"}, {".json", ".h5"});
            }),
            "The provided file named a.txt has a name with invalid file extension. The valid extensions are: "
            "[.h5,.json].");
}

TEST(FileUtils, SortByExtension)
{
  auto s1 = std::make_shared<std::istringstream>("json");
  auto s2 = std::make_shared<std::istringstream>("h5");
  std::vector<std::shared_ptr<std::istream>> streams{s1, s2};
  std::vector<std::string> files{"w.json", "w.h5"};
  FileUtils::sortByExtension(streams, files, {".h5", ".json"});
  EXPECT_EQ(files, (std::vector<std::string>{"w.h5", "w.json"}));
  EXPECT_EQ(streams[0], s2);

  std::vector<std::shared_ptr<std::istream>> none;
  std::vector<std::string> stable{"b.json", "a.csv", "a.json"};
  FileUtils::sortByExtension(none, stable, {});
  EXPECT_EQ(stable, (std::vector<std::string>{"a.csv", "b.json", "a.json"}));

  std::vector<std::string> one{"x.bad"};
  EXPECT_NO_THROW(FileUtils::sortByExtension(none, one, {".json"}));
  std::vector<std::shared_ptr<std::istream>> single{s1};
  EXPECT_NE(thrownMessage<assert_error>([&] {
              FileUtils::sortByExtension(single, files, {});
            }).find("Assertion failed: files.size() == streams.size() || streams.empty()"),
            std::string::npos);
}

TEST(FileUtils, ReportFileSize)
{
  TempDir dir;
  std::ofstream(dir / "k") << std::string(1536, 'x');
  std::ofstream(dir / "b") << std::string(100, 'x');
  testing::internal::CaptureStdout();
  EXPECT_EQ(FileUtils::reportFileSize(dir / "k", "label"), 1536);
  EXPECT_EQ(FileUtils::reportFileSize(dir / "b", ""), 100);
  const std::string printed = testing::internal::GetCapturedStdout();
  std::cout.unsetf(std::ios::floatfield);
  std::cout.precision(6);
  EXPECT_EQ(printed, "Size of label: 1.50 KB\nSize of " + (dir / "b") + ": 100.00 \n");
}

} // namespace
