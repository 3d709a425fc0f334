#include "hebase/utils/MemoryUtils.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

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
  EXPECT_TRUE(std::regex_match(out.str(), std::regex("MEMORY after init: Used \\(RSS\\)=-?\\d+ MB, Free=-?\\d+ MB, "
                                                     "Total used \\(virtual\\)=-?\\d+ MB\\.\n")))
      << out.str();
  std::ostringstream untitled;
  MemoryUtils::printMemoryStatus("", untitled);
  EXPECT_EQ(untitled.str().rfind("MEMORY: Used (RSS)=", 0), 0u);
}
