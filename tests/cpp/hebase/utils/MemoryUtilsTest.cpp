#include "hebase/utils/MemoryUtils.h"
#include "hebase/utils/ThreadsAndCountFitting.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/resource.h>
#include <thread>
#include <vector>

using orvane::MemoryUtils;

namespace {

const char* STATUS_FIXTURE = "Name:\tpython3\n"
                             "VmPeak:\t 2048000 kB\n"
                             "VmSize:\t 1024000 kB\n"
                             "VmRSS:\t  204800 kB\n"
                             "Threads:\t8\n";

const char* MEMINFO_FIXTURE = "MemTotal:       16384000 kB\n"
                              "MemFree:         1000000 kB\n"
                              "MemAvailable:    8388608 kB\n";

} // namespace

struct FieldCase
{
  const char* name;
  const char* text;
  const char* field;
  int64_t expected;
};

class MemInfoFieldTest : public ::testing::TestWithParam<FieldCase>
{};

TEST_P(MemInfoFieldTest, Extracts)
{
  std::istringstream in(GetParam().text);
  EXPECT_EQ(MemoryUtils::extractMemInfoField(in, GetParam().field), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(MemoryUtils, MemInfoFieldTest,
                         ::testing::Values(FieldCase{"rss", STATUS_FIXTURE, "VmRSS:", 200},
                                           FieldCase{"vmsize", STATUS_FIXTURE, "VmSize:", 1000},
                                           FieldCase{"available", MEMINFO_FIXTURE, "MemAvailable:", 8192},
                                           FieldCase{"truncatedDivision", "VmRSS: 2047 kB\n", "VmRSS:", 1},
                                           FieldCase{"missingField", MEMINFO_FIXTURE, "VmRSS:", -1},
                                           FieldCase{"emptyText", "", "VmRSS:", -1},
                                           FieldCase{"prefixIsNotField", "MemAvailableX: 4096 kB\n",
                                                     "MemAvailable:", -1},
                                           FieldCase{"notANumber", "VmRSS: abc kB\n", "VmRSS:", -1},
                                           FieldCase{"negative", "VmRSS: -4096 kB\n", "VmRSS:", -1},
                                           FieldCase{"noNumber", "VmRSS:\n", "VmRSS:", -1},
                                           FieldCase{"overflow", "VmRSS: 99999999999999999999999 kB\n", "VmRSS:", -1},
                                           FieldCase{"lastLineWithoutNewline", "A: 1\nVmRSS: 10240", "VmRSS:", 10}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MemoryUtilsTest, PrintMemoryStatusFormat)
{
  std::ostringstream out;
  MemoryUtils::printMemoryStatus("after init", out);
  // Every figure in MiB, as every memory figure is written (it said "MB" of mebibytes).
  const std::string fig = "(unknown|[\\d,]+(\\.\\d+)? MiB)";
  EXPECT_TRUE(std::regex_match(out.str(), std::regex("MEMORY after init: Used \\(RSS\\)=" + fig + ", Free=" + fig +
                                                     ", Total used \\(virtual\\)=" + fig + "\\.\n")))
      << out.str();
  std::ostringstream untitled;
  MemoryUtils::printMemoryStatus("", untitled);
  EXPECT_EQ(untitled.str().rfind("MEMORY: Used (RSS)=", 0), 0u);
}

namespace {

struct UsableCase
{
  const char* name;
  orvane::MemoryFigures figures;
  int64_t expected;
  const char* sourceStart;
  // The room of each kind: what may stay resident (MemAvailable, cgroups) and what may be mapped
  // (the address-space and data limits).
  int64_t resident;
  int64_t mapped;
};

orvane::MemoryFigures figures(int64_t available, int64_t cgroupRoom, int64_t asLimit, int64_t mapped, int64_t dataLimit,
                              int64_t data)
{
  orvane::MemoryFigures f;
  f.available = available;
  f.cgroupRoom = cgroupRoom;
  f.cgroupSource = cgroupRoom >= 0 ? "the memory limit of cgroup v2 /sys/fs/cgroup/job" : "";
  f.addressSpaceLimit = asLimit;
  f.mapped = mapped;
  f.dataLimit = dataLimit;
  f.data = data;
  return f;
}

orvane::MemoryFigures withThreads(orvane::MemoryFigures f, int threads, int64_t mapped, int64_t data)
{
  f.threadsToStart = threads;
  f.threadsMapped = mapped;
  f.threadsData = data;
  return f;
}

} // namespace

class UsableMemoryTest : public ::testing::TestWithParam<UsableCase>
{};

TEST_P(UsableMemoryTest, TheTightestLimitWinsAndIsNamed)
{
  const orvane::UsableMemory usable = MemoryUtils::getUsableMemory(GetParam().figures);
  EXPECT_EQ(usable.mebibytes, GetParam().expected);
  EXPECT_EQ(usable.source.rfind(GetParam().sourceStart, 0), 0u) << usable.source;
  EXPECT_EQ(usable.residentMebibytes, GetParam().resident);
  EXPECT_EQ(usable.mappedMebibytes, GetParam().mapped);
  // Each kind names its own limit; the tightest is one of them.
  EXPECT_EQ(usable.residentSource.empty(), GetParam().resident < 0) << usable.residentSource;
  EXPECT_EQ(usable.mappedSource.empty(), GetParam().mapped < 0) << usable.mappedSource;
  if (usable.mebibytes >= 0) {
    EXPECT_TRUE(usable.source == usable.residentSource || usable.source == usable.mappedSource) << usable.source;
  }
}

INSTANTIATE_TEST_SUITE_P(
    MemoryUtils, UsableMemoryTest,
    ::testing::Values(
        UsableCase{"nothingKnown", figures(-1, -1, -1, 800, -1, 300), -1, "", -1, -1},
        UsableCase{"availableOnly", figures(20000, -1, -1, 800, -1, 300), 20000, "the available memory", 20000, -1},
        UsableCase{"cgroupBelowAvailable", figures(20000, 3000, -1, 800, -1, 300), 3000, "the memory limit of cgroup",
                   3000, -1},
        UsableCase{"addressSpaceLessMapped", figures(20000, 3000, 4096, 1800, -1, 300), 2296,
                   "the address-space limit (ulimit -v, RLIMIT_AS) of 4096 MiB, of which 1800 MiB", 3000, 2296},
        UsableCase{"threadsStillToStart", withThreads(figures(20000, -1, 4096, 1800, -1, 300), 2, 146, 18), 2150,
                   "the address-space limit (ulimit -v, RLIMIT_AS) of 4096 MiB, of which 1800 MiB are mapped and 146 "
                   "MiB are needed by the 2 OpenMP threads still to start (their stacks and allocator arenas)",
                   20000, 2150},
        UsableCase{"threadsStillToStartInTheDataLimit",
                   withThreads(figures(20000, -1, 4096, 1800, 500, 300), 2, 146, 18), 182,
                   "the data-segment limit (ulimit -d, RLIMIT_DATA) of 500 MiB, of which 300 MiB are in use and 18 MiB "
                   "are needed by the 2 OpenMP threads still to start (their stacks)",
                   20000, 182},
        UsableCase{"dataLessData", figures(20000, -1, 4096, 1800, 1000, 300), 700,
                   "the data-segment limit (ulimit -d, RLIMIT_DATA) of 1000 MiB, of which 300", 20000, 700},
        UsableCase{"exceededIsZero", figures(20000, -1, 1000, 1800, -1, 300), 0, "the address-space limit", 20000, 0},
        // A mapping limit looser than the cgroup: the cgroup is the tightest, the mapped room apart.
        UsableCase{"cgroupBelowAddressSpace", figures(20000, 1000, 4096, 1800, -1, 300), 1000,
                   "the memory limit of cgroup", 1000, 2296}),
    [](const auto& info) { return std::string(info.param.name); });

// The mended fault: a refusal under 3 threads priced "run with one thread" against a room that
// still left out the other threads' stacks and arenas, and called it "still above the limits"
// where one thread ran. The one-thread room leaves them in, started or not.
TEST(MemoryUtils, TheOneThreadRoomLeavesTheOtherThreadsIn)
{
  struct Case
  {
    const char* name;
    orvane::MemoryFigures figures;
    int64_t room;
    int64_t oneThread;
  };
  const auto others = [](orvane::MemoryFigures f) {
    f.otherThreadsMapped = 146;
    f.otherThreadsData = 18;
    return f;
  };
  for (const Case& c : {
           // 110 MiB above the mapped, where the 2 threads still to start need 146.
           Case{"not started", others(withThreads(figures(20000, -1, 1910, 1800, -1, 300), 2, 146, 18)), 0, 110},
           Case{"started", others(figures(20000, -1, 4096, 1946, -1, 300)), 2150, 2296},
           Case{"data limit", others(figures(20000, -1, 4096, 1800, 500, 300)), 200, 218},
           Case{"no mapping limit", others(figures(20000, -1, -1, 1800, -1, 300)), -1, -1},
       }) {
    SCOPED_TRACE(c.name);
    const orvane::UsableMemory usable = MemoryUtils::getUsableMemory(c.figures);
    EXPECT_EQ(usable.mappedMebibytes, c.room);
    EXPECT_EQ(usable.oneThreadMappedMebibytes, c.oneThread);
  }
}

// The limit that gives each room is a value of the room: the tightest of all, of the resident
// limits and of the mapping limits; NONE where no limit gives one. A room of fewer threads keeps it.
TEST(MemoryUtils, TheLimitOfEachRoomIsAValue)
{
  using orvane::MemoryLimit;
  struct Case
  {
    const char* name;
    orvane::MemoryFigures figures;
    MemoryLimit limit;
    MemoryLimit resident;
    MemoryLimit mapped;
  };
  for (const Case& c : {
           Case{"nothing known", figures(-1, -1, -1, 800, -1, 300), MemoryLimit::NONE, MemoryLimit::NONE,
                MemoryLimit::NONE},
           Case{"available", figures(20000, -1, -1, 800, -1, 300), MemoryLimit::AVAILABLE_MEMORY,
                MemoryLimit::AVAILABLE_MEMORY, MemoryLimit::NONE},
           Case{"cgroup", figures(20000, 3000, 4096, 800, -1, 300), MemoryLimit::CGROUP, MemoryLimit::CGROUP,
                MemoryLimit::ADDRESS_SPACE},
           Case{"address space", figures(20000, 3000, 4096, 1800, -1, 300), MemoryLimit::ADDRESS_SPACE,
                MemoryLimit::CGROUP, MemoryLimit::ADDRESS_SPACE},
           Case{"data segment", figures(20000, -1, 4096, 1800, 1000, 300), MemoryLimit::DATA_SEGMENT,
                MemoryLimit::AVAILABLE_MEMORY, MemoryLimit::DATA_SEGMENT},
           Case{"data segment looser", figures(20000, -1, 4096, 1800, 9000, 300), MemoryLimit::ADDRESS_SPACE,
                MemoryLimit::AVAILABLE_MEMORY, MemoryLimit::ADDRESS_SPACE},
       }) {
    SCOPED_TRACE(c.name);
    orvane::MemoryFigures f = c.figures;
    f.otherThreadsMapped = 146;
    f.otherThreadsData = 18;
    const orvane::UsableMemory usable = MemoryUtils::getUsableMemory(f);
    EXPECT_EQ(usable.limit, c.limit);
    EXPECT_EQ(usable.residentLimit, c.resident);
    EXPECT_EQ(usable.mappedLimit, c.mapped);
    // The value and the text name the same limit.
    if (c.mapped != MemoryLimit::NONE)
      EXPECT_EQ(usable.mappedSource.rfind("the data-segment limit (ulimit -d, RLIMIT_DATA)", 0) == 0,
                c.mapped == MemoryLimit::DATA_SEGMENT);
    const orvane::UsableMemory one = MemoryUtils::getUsableMemoryForThreads(usable, 1);
    EXPECT_EQ(one.mappedLimit, c.mapped);
    EXPECT_EQ(one.limit, one.source == one.mappedSource ? one.mappedLimit : one.residentLimit);
  }
}

// estimateForThreads runs the estimate with the calling thread's OpenMP thread count set to the
// count asked and the room of a run of that many, and gives the run's count back after it, also when
// the estimate throws.
TEST(MemoryUtils, EstimateForThreadsSetsTheCountAndGivesItBack)
{
  const int saved = omp_get_max_threads();
  omp_set_num_threads(3);
  orvane::MemoryFigures f = figures(20000, -1, 4096, 1800, -1, 300);
  f.otherThreadsMapped = 146;
  f.otherThreadsData = 18;
  const orvane::UsableMemory usable = MemoryUtils::getUsableMemory(f);
  for (int threads : {1, 2, 3}) {
    SCOPED_TRACE(threads);
    int seen = 0;
    int64_t room = -2;
    MemoryUtils::estimateForThreads(usable, threads, [&](const orvane::UsableMemory& r) {
      seen = omp_get_max_threads();
      room = r.mappedMebibytes;
    });
    EXPECT_EQ(seen, threads);
    EXPECT_EQ(room, MemoryUtils::getUsableMemoryForThreads(usable, threads).mappedMebibytes);
    EXPECT_EQ(omp_get_max_threads(), 3);
  }
  EXPECT_THROW(
      MemoryUtils::estimateForThreads(usable, 1, [](const orvane::UsableMemory&) { throw std::runtime_error("test"); }),
      std::runtime_error);
  EXPECT_EQ(omp_get_max_threads(), 3);
  omp_set_num_threads(saved);
}

namespace {

// CgroupTree writes a fake cgroup hierarchy below a fresh temporary folder.
class CgroupTree
{
public:
  CgroupTree() : root(std::filesystem::temp_directory_path() / ("orvane_cgroup_" + std::to_string(::getpid())))
  {
    std::filesystem::remove_all(root);
  }
  ~CgroupTree() { std::filesystem::remove_all(root); }

  void write(const std::string& relative, const std::string& text) const
  {
    const std::filesystem::path path = root / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }

  std::string mount() const { return root.string(); }

private:
  std::filesystem::path root;
};

} // namespace

TEST(MemoryUtilsTest, CgroupRoomIsTheTightestGroupOnTheWayUp)
{
  const int64_t mib = 1024 * 1024;
  CgroupTree tree;
  // v2: the job's own group is unlimited, its parent allows 4 GiB of which 1.5 GiB are in use
  // once 0.5 GiB of inactive file pages are left out.
  tree.write("cgroup.controllers", "memory\n");
  tree.write("jobs/memory.max", std::to_string(4096 * mib) + "\n");
  tree.write("jobs/memory.current", std::to_string(2048 * mib) + "\n");
  tree.write("jobs/memory.stat", "anon 1\ninactive_file " + std::to_string(512 * mib) + "\nactive_file 3\n");
  tree.write("jobs/one/memory.max", "max\n");
  tree.write("jobs/one/memory.current", std::to_string(100 * mib) + "\n");
  std::string source;
  EXPECT_EQ(MemoryUtils::getCgroupRoom("0::/jobs/one\n", tree.mount(), source), 4096 - 1536);
  EXPECT_NE(source.find("cgroup v2 " + tree.mount() + "/jobs (memory.max) of 4096 MiB, of which 1536 MiB"),
            std::string::npos)
      << source;

  // A group named from another cgroup namespace is missing below the mount: the mount's root is
  // the group's own.
  tree.write("memory.max", std::to_string(1000 * mib) + "\n");
  tree.write("memory.current", std::to_string(400 * mib) + "\n");
  EXPECT_EQ(MemoryUtils::getCgroupRoom("0::/elsewhere/job\n", tree.mount(), source), 600);

  // v1: the memory controller's hierarchy; the unlimited value counts as no limit.
  tree.write("memory/a/memory.limit_in_bytes", "9223372036854771712\n");
  tree.write("memory/a/b/memory.limit_in_bytes", std::to_string(300 * mib) + "\n");
  tree.write("memory/a/b/memory.usage_in_bytes", std::to_string(120 * mib) + "\n");
  tree.write("memory/a/b/memory.stat", "total_inactive_file " + std::to_string(20 * mib) + "\n");
  EXPECT_EQ(MemoryUtils::getCgroupRoom("5:cpu,memory:/a/b\n4:pids:/a\n", tree.mount(), source), 200);
  EXPECT_NE(source.find("cgroup v1"), std::string::npos) << source;

  EXPECT_EQ(MemoryUtils::getCgroupRoom("4:pids:/a\n", tree.mount() + "/none", source), -1);
}

TEST(MemoryUtilsTest, AnAddressSpaceLimitOfTheProcessIsRead)
{
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
  const int64_t mapped = MemoryUtils::readMemoryFigures().mapped;
  ASSERT_GT(mapped, 0);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(mapped + 1024) * 1024 * 1024;
  if (saved.rlim_max != RLIM_INFINITY && tight.rlim_cur > saved.rlim_max)
    GTEST_SKIP() << "the hard address-space limit is below the test's";
  ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
  const orvane::MemoryFigures figures = MemoryUtils::readMemoryFigures();
  const orvane::UsableMemory usable = MemoryUtils::getUsableMemory();
  // Reading the room hands the engine's and the allocator's kept memory back first, so the room is
  // the limit less what is mapped after that, which may be less than before.
  const int64_t mappedAfter = MemoryUtils::readMemoryFigures().mapped;
  ASSERT_EQ(setrlimit(RLIMIT_AS, &saved), 0);
  EXPECT_EQ(figures.addressSpaceLimit, mapped + 1024);
  EXPECT_LE(usable.mebibytes, figures.addressSpaceLimit - mappedAfter + 4); // reading takes a little
  EXPECT_GT(usable.mebibytes, 0);
  if (figures.available > 1024 && (figures.cgroupRoom < 0 || figures.cgroupRoom > 1024)) {
    EXPECT_EQ(usable.source.rfind("the address-space limit", 0), 0u) << usable.source;
  }
}

// Two readings of what the process maps tell a step's new mappings to the KiB: a mapping of 8 MiB
// and 4 KiB reads as that (a reading in whole MiB would say 8 or 9), and a kept heap block freed
// between them does not count (the reading gives the allocator's kept memory back first).
TEST(MemoryUtilsTest, TwoMappedReadingsTellWhatAStepMappedToTheKibibyte)
{
  constexpr std::size_t bytes = (std::size_t{8} << 20) + 4096;
  const int64_t before = MemoryUtils::getMappedBytes();
  ASSERT_GT(before, 0);
  void* mapping = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  const int64_t after = MemoryUtils::getMappedBytes();
  munmap(mapping, bytes);
  EXPECT_EQ(after - before, static_cast<int64_t>(bytes));
  EXPECT_EQ(before % 1024, 0);
}

namespace {

// PageCacheCase is a group of 4096 MiB with 3072 MiB charged, and the page cache of its memory.stat,
// in MiB, under the names of either cgroup version.
struct PageCacheCase
{
  const char* name;
  bool v2;
  int64_t activeFile;
  int64_t inactiveFile;
  int64_t dirty;
  int64_t writeback;
  int64_t expectedRoom;
};

std::string pageCacheStat(const PageCacheCase& c)
{
  const int64_t mib = 1024 * 1024;
  const std::string prefix = c.v2 ? "" : "total_";
  std::ostringstream out;
  out << (c.v2 ? "anon " : "total_rss ") << 1024 * mib << "\n"
      << prefix << "active_file " << c.activeFile * mib << "\n"
      << prefix << "inactive_file " << c.inactiveFile * mib << "\n"
      << (c.v2 ? "file_dirty " : "total_dirty ") << c.dirty * mib << "\n"
      << (c.v2 ? "file_writeback " : "total_writeback ") << c.writeback * mib << "\n";
  // v1 also lists the group's own pages without the prefix: they are within the totals.
  if (!c.v2)
    out << "active_file " << c.activeFile * mib << "\ninactive_file " << c.inactiveFile * mib << "\n";
  return out.str();
}

} // namespace

class CgroupPageCacheTest : public ::testing::TestWithParam<PageCacheCase>
{};

TEST_P(CgroupPageCacheTest, ReclaimablePageCacheIsRoom)
{
  const PageCacheCase& c = GetParam();
  const int64_t mib = 1024 * 1024;
  CgroupTree tree;
  const std::string dir = c.v2 ? "job/" : "memory/job/";
  tree.write(dir + (c.v2 ? "memory.max" : "memory.limit_in_bytes"), std::to_string(4096 * mib) + "\n");
  tree.write(dir + (c.v2 ? "memory.current" : "memory.usage_in_bytes"), std::to_string(3072 * mib) + "\n");
  tree.write(dir + "memory.stat", pageCacheStat(c));
  std::string source;
  EXPECT_EQ(MemoryUtils::getCgroupRoom(c.v2 ? "0::/job\n" : "7:memory:/job\n", tree.mount(), source), c.expectedRoom);
  EXPECT_NE(source.find("of which " + std::to_string(4096 - c.expectedRoom) + " MiB are in use"), std::string::npos)
      << source;
}

INSTANTIATE_TEST_SUITE_P(MemoryUtils, CgroupPageCacheTest,
                         ::testing::Values(
                             // 2048 MiB of active file cache were counted as used: a room of 1024 MiB instead of 3072.
                             PageCacheCase{"v2ActiveFileCache", true, 2048, 0, 0, 0, 3072},
                             PageCacheCase{"v2InactiveFileCache", true, 0, 1000, 0, 0, 2024},
                             PageCacheCase{"v2BothLessDirtyAndWriteback", true, 1024, 512, 256, 128, 2176},
                             PageCacheCase{"v2AllDirty", true, 100, 0, 60, 90, 1024},
                             PageCacheCase{"v2NoCache", true, 0, 0, 0, 0, 1024},
                             PageCacheCase{"v1ActiveFileCache", false, 2048, 0, 0, 0, 3072},
                             PageCacheCase{"v1BothLessDirtyAndWriteback", false, 1024, 512, 256, 128, 2176},
                             PageCacheCase{"v1AllDirty", false, 100, 0, 60, 90, 1024}),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {

// CgroupLimitCase is a group with 1024 MiB charged and its limits in MiB (-1: the file or field is
// absent, 0: "max" or v1's unlimited value); the room is the least limit less the charge.
struct CgroupLimitCase
{
  const char* name;
  bool v2;
  int64_t limit;        // memory.max or memory.limit_in_bytes
  int64_t second;       // memory.high or memory.stat's hierarchical_memory_limit
  int64_t expectedRoom; // -1: no limit
  const char* limitName;
};

std::string cgroupLimitText(int64_t mebibytes, bool v2)
{
  if (mebibytes == 0)
    return v2 ? "max" : "9223372036854771712";
  return std::to_string(mebibytes * 1024 * 1024);
}

} // namespace

class CgroupLimitTest : public ::testing::TestWithParam<CgroupLimitCase>
{};

TEST_P(CgroupLimitTest, TheLeastLimitOfTheGroupCounts)
{
  const CgroupLimitCase& c = GetParam();
  CgroupTree tree;
  const std::string dir = c.v2 ? "job/" : "memory/job/";
  if (c.limit >= 0)
    tree.write(dir + (c.v2 ? "memory.max" : "memory.limit_in_bytes"), cgroupLimitText(c.limit, c.v2) + "\n");
  tree.write(dir + (c.v2 ? "memory.current" : "memory.usage_in_bytes"), std::to_string(1024LL * 1024 * 1024) + "\n");
  std::string stat = c.v2 ? "anon 1\n" : "total_rss 1\n";
  if (c.second >= 0 && c.v2)
    tree.write(dir + "memory.high", cgroupLimitText(c.second, true) + "\n");
  if (c.second >= 0 && !c.v2)
    stat += "hierarchical_memory_limit " + cgroupLimitText(c.second, false) + "\n";
  tree.write(dir + "memory.stat", stat);
  std::string source;
  EXPECT_EQ(MemoryUtils::getCgroupRoom(c.v2 ? "0::/job\n" : "7:memory:/job\n", tree.mount(), source), c.expectedRoom);
  if (c.expectedRoom >= 0) {
    EXPECT_NE(source.find(std::string("(") + c.limitName + ") of " + std::to_string(c.expectedRoom + 1024) + " MiB"),
              std::string::npos)
        << source;
  }
}

INSTANTIATE_TEST_SUITE_P(
    MemoryUtils, CgroupLimitTest,
    ::testing::Values(
        // v2: above memory.high the kernel throttles and reclaims hard, so it bounds the room too.
        CgroupLimitCase{"v2HighBelowMax", true, 4096, 3072, 2048, "memory.high"},
        CgroupLimitCase{"v2MaxBelowHigh", true, 2048, 3072, 1024, "memory.max"},
        CgroupLimitCase{"v2HighOnly", true, 0, 2560, 1536, "memory.high"},
        CgroupLimitCase{"v2HighUnlimited", true, 4096, 0, 3072, "memory.max"},
        CgroupLimitCase{"v2NoneSet", true, 0, 0, -1, ""},
        // v1: an ancestor's limit, invisible from inside a container, shows in memory.stat.
        CgroupLimitCase{"v1HierarchicalBelowOwn", false, 4096, 2048, 1024, "memory.stat hierarchical_memory_limit"},
        CgroupLimitCase{"v1HierarchicalOnly", false, 0, 3072, 2048, "memory.stat hierarchical_memory_limit"},
        CgroupLimitCase{"v1OwnBelowHierarchical", false, 2048, 4096, 1024, "memory.limit_in_bytes"},
        CgroupLimitCase{"v1HierarchicalUnlimited", false, 2048, 0, 1024, "memory.limit_in_bytes"},
        CgroupLimitCase{"v1NoLimitFile", false, -1, 1536, 512, "memory.stat hierarchical_memory_limit"}),
    [](const auto& info) { return std::string(info.param.name); });

struct MebibyteTextCase
{
  const char* name;
  int64_t bytes;
  const char* expected;
};

class MebibyteTextTest : public ::testing::TestWithParam<MebibyteTextCase>
{};

TEST_P(MebibyteTextTest, OneFormatForEveryFigure)
{
  EXPECT_EQ(MemoryUtils::formatMebibytes(GetParam().bytes), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(MemoryUtils, MebibyteTextTest,
                         ::testing::Values(MebibyteTextCase{"zero", 0, "0 MiB"},
                                           MebibyteTextCase{"whole", int64_t{4096} << 20, "4096 MiB"},
                                           MebibyteTextCase{"oneDecimal", 192583434, "183.7 MiB"},
                                           MebibyteTextCase{"roundsToWhole", (int64_t{64} << 20) + 1, "64 MiB"},
                                           MebibyteTextCase{"belowTen", 829030, "0.79 MiB"},
                                           MebibyteTextCase{"belowTenTrailingZero", 1572864, "1.5 MiB"},
                                           MebibyteTextCase{"limitOfAMillionBytes", 1000000, "0.95 MiB"},
                                           MebibyteTextCase{"small", 1000, "0.00095 MiB"},
                                           MebibyteTextCase{"negative", -(int64_t{3} << 19), "-1.5 MiB"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Threads still to start map their stacks (OMP_STACKSIZE here) and an arena of 64 MiB each, and
// take their stacks of the data segment.
TEST(MemoryUtilsTest, ThreadsStillToStartCostTheirStacksAndArenas)
{
  const int previous = omp_get_max_threads();
  const char* saved = std::getenv("OMP_STACKSIZE");
  const std::string savedText = saved == nullptr ? "" : saved;
  ::setenv("OMP_STACKSIZE", "16M", 1);
  omp_set_num_threads(previous + 200);
  orvane::MemoryFigures f;
  MemoryUtils::addThreadCosts(f);
  omp_set_num_threads(previous);
  if (saved == nullptr)
    ::unsetenv("OMP_STACKSIZE");
  else
    ::setenv("OMP_STACKSIZE", savedText.c_str(), 1);
  ASSERT_GT(f.threadsToStart, 0);
  EXPECT_EQ(f.threadsMapped, f.threadsToStart * (16 + 1 + 64));
  EXPECT_EQ(f.threadsData, f.threadsToStart * (16 + 1));
}

// The most threads that fit: each thread besides the first takes its stack, arena and thread-local
// data of the one-thread room, the estimate grows with the threads in flight, and the thread count
// tried is the one the estimate sees; the run's own count comes back after the search.
TEST(MemoryUtilsTest, TheMostThreadsThatFitAreFoundWithTheirOwnRoom)
{
  const int saved = omp_get_max_threads();
  omp_set_num_threads(8);
  const int64_t perThread = MemoryUtils::getThreadMebibytes(orvane::MemoryLimit::ADDRESS_SPACE);
  orvane::UsableMemory usable;
  usable.oneThreadMappedMebibytes = 1000;
  usable.mappedMebibytes = std::max<int64_t>(1000 - 7 * perThread, 0);
  usable.mebibytes = usable.mappedMebibytes;
  // T threads fit when T x e <= 1000 - (T - 1) x perThread: T <= (1000 + perThread) / (e + perThread).
  for (const int64_t e : {int64_t{100}, int64_t{2000}, int64_t{1}}) {
    const int most = MemoryUtils::getMostThreadsThatFit(
        usable, [&](const orvane::UsableMemory& room) { return omp_get_max_threads() * e <= room.mebibytes; });
    EXPECT_EQ(most, static_cast<int>(std::min<int64_t>((1000 + perThread) / (e + perThread), 8))) << e;
    EXPECT_EQ(omp_get_max_threads(), 8);
  }
  EXPECT_EQ(MemoryUtils::getUsableMemoryForThreads(usable, 8).mebibytes, usable.mebibytes);
  omp_set_num_threads(saved);
}

// The threads and the count at a time that fit: each thread count is tried in the room of a run of
// that many, the estimate seeing that count; the most threads with which one item fits, or the most
// items through at once (the more threads on a tie), against the counts worked out by hand from the
// room; the run's own count comes back, also when the estimate throws.
TEST(MemoryUtilsTest, TheThreadsAndCountThatFitAreFoundWithTheirOwnRoom)
{
  const int saved = omp_get_max_threads();
  omp_set_num_threads(8);
  const int64_t perThread = MemoryUtils::getThreadMebibytes(orvane::MemoryLimit::ADDRESS_SPACE);
  orvane::UsableMemory usable;
  usable.oneThreadMappedMebibytes = 1000 + 7 * perThread;
  usable.mappedMebibytes = 1000;
  usable.mebibytes = 1000;
  // Items of e MiB per thread, at most 40 of them: k threads hold (1000 + (8 - k) x perThread) / (k x e).
  const auto itemsWith = [&](int threads, int64_t e) {
    return static_cast<int>(std::min<int64_t>((1000 + (8 - threads) * perThread) / (threads * e), 40));
  };
  for (const int64_t e : {int64_t{1}, int64_t{30}, int64_t{200}, int64_t{900}, int64_t{5000}}) {
    const auto countIn = [&](const orvane::UsableMemory& room) {
      return static_cast<int>(std::min<int64_t>(room.mebibytes / (omp_get_max_threads() * e), 40));
    };
    orvane::ThreadsAndCount most;
    orvane::ThreadsAndCount atOnce;
    for (int k = 8; k >= 1; --k) {
      const int items = itemsWith(k, e);
      if (most.threads == 0 && items >= 1)
        most = {k, items};
      if (items * k > atOnce.count * atOnce.threads)
        atOnce = {k, items};
    }
    const orvane::ThreadsAndCount foundMost =
        orvane::getThreadsAndCountThatFit(usable, orvane::PreferredThreads::MOST, countIn);
    EXPECT_EQ(foundMost.threads, most.threads) << e;
    EXPECT_EQ(foundMost.count, most.count) << e;
    const orvane::ThreadsAndCount foundAtOnce =
        orvane::getThreadsAndCountThatFit(usable, orvane::PreferredThreads::MOST_AT_ONCE, countIn);
    EXPECT_EQ(foundAtOnce.threads, atOnce.threads) << e;
    EXPECT_EQ(foundAtOnce.count, atOnce.count) << e;
    EXPECT_EQ(omp_get_max_threads(), 8);
  }
  EXPECT_THROW(orvane::getThreadsAndCountThatFit(
                   usable, orvane::PreferredThreads::MOST_AT_ONCE,
                   [](const orvane::UsableMemory&) -> int { throw std::runtime_error("estimate failed"); }),
               std::runtime_error);
  EXPECT_EQ(omp_get_max_threads(), 8);
  omp_set_num_threads(saved);
}

// The main heap's free blocks are read from the allocator's report (malloc_info's form): the fast
// and other totals of its first heap, the other heaps and the report's own totals left out; a report
// that cannot be written or read gives -1.
struct MainHeapReportCase
{
  const char* report;
  int written;
  int64_t expected;
};

class MainHeapFreeTest : public ::testing::TestWithParam<MainHeapReportCase>
{};

TEST_P(MainHeapFreeTest, FirstHeapsFreeBlocksAreRead)
{
  const MainHeapReportCase& c = GetParam();
  const auto writer = [&c](int options, FILE* out) {
    EXPECT_EQ(options, 0);
    std::fputs(c.report, out);
    return c.written;
  };
  EXPECT_EQ(orvane::MemoryUtils::getMainHeapFreeBytes(writer), c.expected) << c.report;
}

constexpr const char* TWO_HEAPS = "<malloc version=\"1\">\n<heap nr=\"0\">\n<sizes>\n"
                                  "  <size from=\"33\" to=\"48\" total=\"96\" count=\"2\"/>\n</sizes>\n"
                                  "<total type=\"fast\" count=\"2\" size=\"96\"/>\n"
                                  "<total type=\"rest\" count=\"38\" size=\"422629\"/>\n"
                                  "<system type=\"current\" size=\"12455936\"/>\n</heap>\n"
                                  "<heap nr=\"1\">\n<sizes>\n</sizes>\n<total type=\"fast\" count=\"0\" size=\"0\"/>\n"
                                  "<total type=\"rest\" count=\"54\" size=\"1045445\"/>\n</heap>\n"
                                  "<total type=\"fast\" count=\"2\" size=\"96\"/>\n"
                                  "<total type=\"rest\" count=\"92\" size=\"1468074\"/>\n</malloc>\n";

INSTANTIATE_TEST_SUITE_P(
    Reports, MainHeapFreeTest,
    ::testing::Values(MainHeapReportCase{TWO_HEAPS, 0, 96 + 422629},
                      // The writer failed: nothing it wrote counts.
                      MainHeapReportCase{TWO_HEAPS, -1, -1}, MainHeapReportCase{"", 0, -1},
                      // The first heap's totals are missing: those of the next heap are not taken.
                      MainHeapReportCase{"<heap nr=\"0\">\n</heap>\n<heap nr=\"1\">\n<total type=\"fast\" count=\"0\" "
                                         "size=\"7\"/>\n<total type=\"rest\" count=\"1\" size=\"9\"/>\n</heap>\n",
                                         0, -1},
                      MainHeapReportCase{"<heap nr=\"0\">\n<total type=\"fast\" count=\"0\" size=\"x\"/>\n"
                                         "<total type=\"rest\" count=\"1\" size=\"9\"/>\n</heap>\n",
                                         0, -1},
                      MainHeapReportCase{
                          "<heap nr=\"0\">\n<total type=\"fast\" count=\"0\" size=\"0\"/>\n"
                          "<total type=\"rest\" count=\"1\" size=\"99999999999999999999999\"/>\n</heap>\n",
                          0, -1}));

// The free blocks a further thread leaves in its own arena are not counted as reusable: what they
// hold differs from run to run with the work each thread took. A thread that frees 8 MiB of small
// blocks in its arena (a block kept past them, so the arena keeps them) leaves the reusable bytes
// as they were, while the allocator's free blocks of all heaps grow by what the arena did not hold
// free before.
TEST(MemoryUtilsTest, AnotherThreadsArenaIsNotCountedAsReusable)
{
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's allocator replaces the C library's arenas";
#endif
  const int64_t before = orvane::MemoryUtils::getReusableMappedBytes();
  const size_t freeBefore = mallinfo2().fordblks;
  void* kept = nullptr;
  std::thread worker([&kept] {
    std::vector<void*> blocks;
    for (int i = 0; i < 256; ++i)
      blocks.push_back(std::malloc(32 << 10));
    // The last block stays: it lies above the others, which the arena then keeps.
    kept = std::malloc(32 << 10);
    for (void* block : blocks)
      std::free(block);
  });
  worker.join();
  const size_t freeAfter = mallinfo2().fordblks;
  const int64_t after = orvane::MemoryUtils::getReusableMappedBytes();
  std::free(kept);
  ASSERT_GE(freeAfter, freeBefore + (size_t{3} << 20)) << "the thread's arena kept no free blocks";
  EXPECT_LT(after - before, int64_t{1} << 19);
}
