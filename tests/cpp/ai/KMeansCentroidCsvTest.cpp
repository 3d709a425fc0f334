#include "KMeansTestUtils.h"
#include "common/ErrorText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::test {
namespace {

struct CentroidCsvCase
{
  const char* name;
  std::string csv;
  std::vector<double> centroids; // [features, centroids] flattened, when error is empty
  std::string error;
};

class KMeansCentroidCsvTest : public ::testing::TestWithParam<CentroidCsvCase>
{};

// A centroid file as spreadsheet tools write it reads as its author meant, and every cell is a
// number and nothing else. Each case failed before: a byte-order mark made the first cell no
// number, "2abc" read as 2, "1 2" as 1, and a semicolon-separated file gave centroids of one
// feature (each "0;10" read as 0).
TEST_P(KMeansCentroidCsvTest, ReadOrRefused)
{
  const CentroidCsvCase& c = GetParam();
  std::vector<double> centroids;
  const std::string error = errorOf([&] { centroids = kmeansPlainFromCsv(c.csv)->getCentroids().getFlattened(); });
  if (!c.error.empty()) {
    EXPECT_EQ(error, c.error);
    return;
  }
  EXPECT_EQ(error, "<no exception>");
  EXPECT_EQ(centroids, c.centroids);
}

INSTANTIATE_TEST_SUITE_P(
    KMeansPlain, KMeansCentroidCsvTest,
    ::testing::Values(
        CentroidCsvCase{"byteOrderMark",
                        "\xEF\xBB\xBF"
                        "0,1\n10,11\n",
                        {0, 1, 10, 11},
                        ""},
        CentroidCsvCase{"byteOrderMarkAndCrlf",
                        "\xEF\xBB\xBF"
                        "0,1\r\n10,11\r\n\r\n",
                        {0, 1, 10, 11},
                        ""},
        CentroidCsvCase{"trailingText",
                        "0,0\n10,2abc\n",
                        {},
                        "Illegal CSV file: line 2, column 2: the cell \"2abc\" is not a number"},
        CentroidCsvCase{
            "innerBlank", "0,0\n1 2,3\n", {}, "Illegal CSV file: line 2, column 1: the cell \"1 2\" is not a number"},
        CentroidCsvCase{"semicolons",
                        "0;10\n5;15\n",
                        {},
                        "Illegal CSV file: line 1, column 1: the cell \"0;10\" is not a number (cells are separated by "
                        "',')"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace orvane::test
