#include "StatisticTestUtils.h"
#include "ai/statistic/AnalysisDataPlain.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::statistic_test {
namespace {

struct AnalysisCsvCase
{
  const char* name;
  std::string csv;
  std::vector<std::string> names; // read as the author meant, when error is empty
  std::vector<std::vector<double>> rows;
  std::string error;
};

class AnalysisDataCsvTest : public ::testing::TestWithParam<AnalysisCsvCase>
{};

// CSV files as spreadsheet tools write them read as their author meant, every cell is a number
// and nothing else, and the header names each column once, in UTF-8. Each case failed before: CR
// LF line ends named the last column "b\r", a byte-order mark named the first "\ufeffa" (settings
// for those columns were dropped), "2abc" read as 2, a semicolon-separated file collapsed to its
// first column, a column named twice hid the first one's results, and a name that is not UTF-8
// failed only when Python decoded it.
TEST_P(AnalysisDataCsvTest, ReadOrRefused)
{
  const AnalysisCsvCase& c = GetParam();
  std::vector<std::string> names;
  std::vector<std::vector<double>> rows;
  const std::string error = test::errorOf([&] {
    const AnalysisDataPlain plain = plainOfCsv(c.csv);
    names = plain.getColumnNames();
    const DoubleTensor& data = plain.getData();
    for (int r = 0; r < data.getDimSize(0); ++r) {
      rows.emplace_back();
      for (int col = 0; col < data.getDimSize(1); ++col)
        rows.back().push_back(data.at(r, col));
    }
  });
  if (!c.error.empty()) {
    EXPECT_EQ(error, c.error);
    return;
  }
  EXPECT_EQ(error, "<no exception>");
  EXPECT_EQ(names, c.names);
  EXPECT_EQ(rows, c.rows);
}

INSTANTIATE_TEST_SUITE_P(
    AnalysisDataPlain, AnalysisDataCsvTest,
    ::testing::Values(
        AnalysisCsvCase{"crlf", "a,b\r\n1,2\r\n3,4\r\n", {"a", "b"}, {{1, 2}, {3, 4}}, ""},
        AnalysisCsvCase{"byteOrderMark",
                        "\xEF\xBB\xBF"
                        "a,b\n1,2\n",
                        {"a", "b"},
                        {{1, 2}},
                        ""},
        AnalysisCsvCase{"byteOrderMarkAndCrlf",
                        "\xEF\xBB\xBF"
                        "a,b\r\n1,2\r\n\r\n",
                        {"a", "b"},
                        {{1, 2}},
                        ""},
        AnalysisCsvCase{"trailingText",
                        "a,b\n1,2\n3,2abc\n",
                        {},
                        {},
                        "Illegal CSV file: line 3, column 2: the cell \"2abc\" is not a number"},
        AnalysisCsvCase{"semicolons",
                        "a;b\n1;10\n2;20\n",
                        {},
                        {},
                        "Illegal CSV file: line 2, column 1: the cell \"1;10\" is not a number (cells are separated by "
                        "',')"},
        AnalysisCsvCase{"twice",
                        "a,b,a\n1,2,3\n",
                        {},
                        {},
                        "Illegal CSV file: line 1: the header names the column \"a\" twice (columns 1 and 3)"},
        AnalysisCsvCase{"notUtf8",
                        "a,gr\xF6\xDF"
                        "e\n1,2\n",
                        {},
                        {},
                        "Illegal CSV file: line 1, column 2: the column name \"gr\\xf6\\xdfe\" is not valid UTF-8"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace orvane::statistic_test
