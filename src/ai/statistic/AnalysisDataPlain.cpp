#include "ai/statistic/AnalysisDataPlain.h"

#include "ai/statistic/StatisticIo.h"
#include "hebase/utils/FileInputStream.h"
#include "hebase/utils/FileUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "math/tensor/CsvReader.h"
#include "math/tensor/TextIoUtils.h"

#include <cmath>
#include <fstream>
#include <stdexcept>
#include <utility>

namespace orvane {

AnalysisDataPlain::AnalysisDataPlain(const std::string& path, bool withHeader)
{
  FileInputStream in = FileUtils::openIfstream(path, std::ios::in, std::ios::badbit, DATA_READ_LIMIT);
  try {
    initFromCsv(in, withHeader);
  } catch (...) {
    in.rethrowNamingFile();
  }
}

AnalysisDataPlain::AnalysisDataPlain(std::istream& in, bool withHeader) { initFromCsv(in, withHeader); }

AnalysisDataPlain::~AnalysisDataPlain() = default;

void AnalysisDataPlain::initFromCsv(std::istream& in, bool withHeader)
{
  CsvReader reader(in);
  std::vector<std::string> names;
  if (withHeader) {
    names = reader.readHeader("add a first line naming the columns, or read the file without a header "
                              "(with_header=False), which names them COL_0, COL_1 and so on");
    reader.checkColumnNames(names);
    checkSavedNames(names, reader);
  }
  const int firstDataLine = reader.lineNumber() + 1;
  // With a header, every row holds a cell for each column it names.
  DoubleTensor values = TextIoUtils::readMatrixFromCsv(reader, names);
  const int rows = values.getDimSize(0);
  const int cols = values.getDimSize(1);
  // A non-finite cell would make every statistic of its column (and the histogram limits) NaN
  // or infinite without a word. Rows follow each other line by line: blank lines only end the data.
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c)
      if (!std::isfinite(values.at(r, c)))
        throw std::runtime_error(reader.refusalStart() + "line " + std::to_string(firstDataLine + r) + ", column " +
                                 std::to_string(c + 1) + ": the value " + std::to_string(values.at(r, c)) +
                                 " is not a finite number; AnalysisDataPlain reads finite numbers only: remove "
                                 "the row or replace the value (a missing one, for example, by its column's "
                                 "mean), then read the file again");
  if (!withHeader) {
    for (int c = 0; c < cols; ++c)
      names.push_back("COL_" + std::to_string(c));
    checkSavedNames(names, reader);
  }
  columnNames = std::move(names);
  data = std::move(values);
}

void AnalysisDataPlain::checkSavedNames(const std::vector<std::string>& names, const CsvReader& reader)
{
  // The saved AnalysisData and AnalysisMetadata hold what their loaders take back, no more. The
  // names are those of the header, or those given to the columns of the first row: line 1 both.
  const std::string line = "line 1";
  if (names.size() > static_cast<std::size_t>(StatisticIo::MAX_NAMES))
    throw std::runtime_error(reader.refusalStart() + line + " holds " + std::to_string(names.size()) +
                             " columns, more than the " + std::to_string(StatisticIo::MAX_NAMES) +
                             " that encrypted analysis data holds");
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i].size() > static_cast<std::size_t>(StatisticIo::MAX_NAME_LENGTH))
      throw std::runtime_error(reader.refusalStart() + line + ", column " + std::to_string(i + 1) +
                               ": the column name \"" + CsvReader::excerpt(names[i]) + "\" is longer than " +
                               std::to_string(StatisticIo::MAX_NAME_LENGTH) +
                               " bytes, the most a saved column name holds; shorten it");
}

int AnalysisDataPlain::getColumnIndex(const std::string& name) const
{
  for (std::size_t i = 0; i < columnNames.size(); ++i)
    if (columnNames[i] == name)
      return static_cast<int>(i);
  throw std::invalid_argument("This AnalysisDataPlain object doesn't contain column " + name);
}

void AnalysisDataPlain::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "AnalysisDataPlain", title);
  out << std::endl << "column names:" << std::endl << "[";
  for (std::size_t i = 0; i < columnNames.size(); ++i)
    out << (i == 0 ? "" : ",") << columnNames[i];
  out << "]" << std::endl;
  data.debugPrint("data", verbosity, out);
}

} // namespace orvane
