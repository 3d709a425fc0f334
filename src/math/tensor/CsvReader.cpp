#include "math/tensor/CsvReader.h"

#include "hebase/utils/FileInputStream.h"
#include "hebase/utils/MemoryUtils.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ios>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <system_error>
#include <type_traits>

namespace orvane {

namespace {

// The UTF-8 encoding of U+FEFF, which spreadsheet tools write at the start of a file.
constexpr std::string_view csvByteOrderMark = "\xEF\xBB\xBF";

// csvTrimBlanks returns the cell without the spaces and tabs around it.
std::string_view csvTrimBlanks(std::string_view cell)
{
  const std::size_t first = cell.find_first_not_of(" \t");
  if (first == std::string_view::npos)
    return {};
  return cell.substr(first, cell.find_last_not_of(" \t") - first + 1);
}

// csvNumberText returns the trimmed cell without a leading '+' (which std::from_chars does not
// take), or an empty view when the '+' is not followed by a number's first character.
std::string_view csvNumberText(std::string_view cell)
{
  std::string_view text = csvTrimBlanks(cell);
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() == '+' || text.front() == '-')
      return {};
  }
  return text;
}

// csvConvert converts the whole text with std::from_chars (the same in every locale) and returns
// whether it is a number; outOfRange tells one that T cannot hold.
template <class T>
bool csvConvert(std::string_view cell, T& value, bool& outOfRange)
{
  const std::string_view text = csvNumberText(cell);
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  outOfRange = error == std::errc::result_out_of_range;
  return !text.empty() && end == text.data() + text.size() && (error == std::errc() || outOfRange);
}

// csvBelowOne returns whether a number text that std::from_chars read whole lies below 1 in
// magnitude: out of a double's range, it is then below the smallest magnitude, not beyond the
// largest. The exponent is capped far beyond any double's.
bool csvBelowOne(std::string_view text)
{
  if (!text.empty() && text.front() == '-')
    text.remove_prefix(1);
  const std::size_t e = text.find_first_of("eE");
  const std::string_view digits = text.substr(0, e);
  const std::size_t point = std::min(digits.find('.'), digits.size());
  const std::size_t first = digits.find_first_not_of("0.");
  if (first == std::string_view::npos)
    return true;
  // The power of ten of the first digit that is not 0.
  long long power = first < point ? static_cast<long long>(point - first) - 1 : -static_cast<long long>(first - point);
  if (e != std::string_view::npos) {
    std::string_view exponent = text.substr(e + 1);
    const bool negative = !exponent.empty() && exponent.front() == '-';
    if (!exponent.empty() && (exponent.front() == '-' || exponent.front() == '+'))
      exponent.remove_prefix(1);
    long long value = 0;
    for (const char c : exponent)
      value = std::min(value * 10 + (c - '0'), 1000000000LL);
    power += negative ? -value : value;
  }
  return power < 0;
}

// csvRangeText says what T holds, for the refusal of a number beyond it.
template <class T>
std::string csvRangeText()
{
  if constexpr (std::is_floating_point_v<T>) {
    char largest[32];
    std::snprintf(largest, sizeof(largest), "%.17g", std::numeric_limits<T>::max());
    return "out of range: a number here is read as a double, which holds magnitudes up to " + std::string(largest) +
           "; scale the column down (write it in a larger unit)";
  } else {
    return "out of range: an integer here holds " + std::to_string(std::numeric_limits<T>::min()) + " to " +
           std::to_string(std::numeric_limits<T>::max()) + "; give one in that range";
  }
}

// csvParse returns the number the cell holds. A number below a double's smallest magnitude reads
// as 0 (with its sign), as numpy and pandas read it; one beyond the largest is refused.
template <class T>
T csvParse(std::string_view cell, const char* notWhat)
{
  T value{};
  bool outOfRange = false;
  if (!csvConvert(cell, value, outOfRange))
    throw std::invalid_argument(notWhat);
  if (outOfRange) {
    if constexpr (std::is_floating_point_v<T>) {
      const std::string_view text = csvNumberText(cell);
      if (csvBelowOne(text))
        return text.front() == '-' ? -T{0} : T{0};
    }
    throw std::out_of_range(csvRangeText<T>());
  }
  return value;
}

// utf8SequenceLength returns the length of the valid UTF-8 sequence at text[i], or 0 when the
// bytes there are no valid sequence (a stray continuation byte, an overlong form, a surrogate, a
// code point beyond U+10FFFF or a truncated sequence).
std::size_t utf8SequenceLength(std::string_view text, std::size_t i)
{
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b = byte(i);
  if (b < 0x80)
    return 1;
  std::size_t n = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    lo = b == 0xE0 ? 0xA0 : 0x80;
    hi = b == 0xED ? 0x9F : 0xBF;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    lo = b == 0xF0 ? 0x90 : 0x80;
    hi = b == 0xF4 ? 0x8F : 0xBF;
  } else {
    return 0;
  }
  if (i + n > text.size() || byte(i + 1) < lo || byte(i + 1) > hi)
    return 0;
  for (std::size_t k = 2; k < n; ++k)
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF)
      return 0;
  return n;
}

bool isValidUtf8(std::string_view text)
{
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8SequenceLength(text, i);
    if (n == 0)
      return false;
    i += n;
  }
  return true;
}

// isControlCharacter returns whether the valid UTF-8 sequence of n bytes at text[i] is a control
// character: C0 (U+0000 to U+001F), DEL (U+007F) or C1 (U+0080 to U+009F, encoded C2 80 to C2 9F).
bool isControlCharacter(std::string_view text, std::size_t i, std::size_t n)
{
  const auto b = static_cast<unsigned char>(text[i]);
  if (n == 1)
    return b < 0x20 || b == 0x7F;
  return n == 2 && b == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
}

// csvEscaped returns text with every byte that is not part of a valid UTF-8 sequence and every
// byte of a control character shown as \xNN, and a backslash as \\, so that a message quoting it
// stays readable, whole (a NUL would end it) and unambiguous.
std::string csvEscaped(std::string_view text)
{
  std::string res;
  const auto hex = [&](unsigned char b) {
    char digits[5];
    std::snprintf(digits, sizeof(digits), "\\x%02x", b);
    res += digits;
  };
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8SequenceLength(text, i);
    if (n == 0) {
      hex(static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    if (isControlCharacter(text, i, n)) {
      for (std::size_t k = 0; k < n; ++k)
        hex(static_cast<unsigned char>(text[i + k]));
    } else if (text[i] == '\\') {
      res += "\\\\";
    } else {
      res.append(text.substr(i, n));
    }
    i += n;
  }
  return res;
}

// holdsControlCharacter returns whether valid UTF-8 text holds a control character.
bool holdsControlCharacter(std::string_view text)
{
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = std::max<std::size_t>(utf8SequenceLength(text, i), 1);
    if (isControlCharacter(text, i, n))
      return true;
    i += n;
  }
  return false;
}

// csvIsNumber returns whether the cell is a number, as parseDouble reads one.
bool csvIsNumber(std::string_view cell)
{
  double value = 0;
  bool outOfRange = false;
  return csvConvert(cell, value, outOfRange);
}

// csvMiB returns "<n> MiB (<bytes> bytes)" for a bound, in MiB as every memory figure is written.
std::string csvMiB(std::size_t bytes)
{
  return MemoryUtils::formatMebibytes(static_cast<int64_t>(bytes)) + " (" + std::to_string(bytes) + " bytes)";
}

} // namespace

CsvReader::CsvReader(std::istream& in, char delimiter, int firstLineNumber)
    : in(in), delimiter(delimiter), line(firstLineNumber - 1)
{
  if (const auto* file = dynamic_cast<const FileInputStream*>(&in))
    source = file->getPath();
}

std::string CsvReader::refusalStart() const { return (source.empty() ? "" : source + ": ") + "Illegal CSV file: "; }

void CsvReader::refuse(const std::string& text) const { throw std::runtime_error(refusalStart() + text); }

bool CsvReader::readLine(std::string& text)
{
  text.clear();
  const std::istream::sentry ready(in, true);
  if (!ready)
    return false;
  // As std::getline, but the line ends at the bound: one byte beyond it (which may be the CR of a
  // CR LF line end) is held, the next one refuses the line.
  std::streambuf* buf = in.rdbuf();
  std::ios::iostate state = std::ios::goodbit;
  bool extracted = false;
  bool tooLong = false;
  const std::size_t bound = maxLineBytes + 1 + (atStart ? csvByteOrderMark.size() : 0);
  char block[4096];
  std::size_t held = 0;
  try {
    for (;;) {
      const int c = buf->sbumpc();
      if (c == std::char_traits<char>::eof()) {
        state |= std::ios::eofbit;
        break;
      }
      extracted = true;
      if (c == '\n')
        break;
      if (held == sizeof(block)) {
        text.append(block, held);
        held = 0;
      }
      if (text.size() + held == bound) {
        tooLong = true;
        break;
      }
      block[held++] = static_cast<char>(c);
    }
    text.append(block, held);
  } catch (...) {
    // A failing input is bad, and its own error reaches the caller (as with std::getline).
    try {
      in.setstate(std::ios::badbit);
    } catch (...) {}
    throw;
  }
  if (!extracted)
    state |= std::ios::failbit;
  if (state != std::ios::goodbit)
    in.setstate(state);
  if (!extracted)
    return false;
  ++line;
  if (atStart && text.compare(0, csvByteOrderMark.size(), csvByteOrderMark) == 0)
    text.erase(0, csvByteOrderMark.size());
  atStart = false;
  if (!text.empty() && text.back() == '\r')
    text.pop_back();
  if (tooLong || text.size() > maxLineBytes) {
    text.clear();
    text.shrink_to_fit();
    refuse("line " + std::to_string(line) + " is longer than " + csvMiB(maxLineBytes) + ", the most a line may hold");
  }
  // Only a line longer than a cell may hold one that is too long.
  if (text.size() > maxCellBytes) {
    std::size_t start = 0;
    int column = 1;
    for (std::size_t i = 0; i <= text.size(); ++i) {
      if (i < text.size() && text[i] != delimiter)
        continue;
      if (i - start > maxCellBytes)
        refuse("line " + std::to_string(line) + ", column " + std::to_string(column) + ": the cell \"" +
               excerpt(std::string_view(text).substr(start, i - start)) + "\" is longer than " + csvMiB(maxCellBytes) +
               ", the most a cell may hold");
      start = i + 1;
      ++column;
    }
  }
  return true;
}

bool CsvReader::readCells(std::vector<std::string>& cells)
{
  cells.clear();
  std::string text;
  if (!readLine(text))
    return false;
  cells = splitLine(text, delimiter);
  return true;
}

std::vector<std::string> CsvReader::readHeader(const std::string& withoutHeader)
{
  std::vector<std::string> cells;
  if (!readCells(cells))
    refuse("the header line is missing (the input is empty)");
  if (cells.empty())
    refuse("the header line (line " + std::to_string(line) + ") is empty");
  // A file without a header would lose its first row to the column names.
  if (std::all_of(cells.begin(), cells.end(), [](const std::string& cell) { return csvIsNumber(cell); }))
    refuse("the header line (line " + std::to_string(line) + ") holds only numbers (\"" + excerpt(cells.front()) +
           "\"" + (cells.size() > 1 ? ", ..." : "") +
           "), as a row of data does: the first line must name the columns. For a file without a header, " +
           withoutHeader + ".");
  return cells;
}

std::vector<std::string> CsvReader::splitLine(std::string_view text, char delimiter)
{
  std::vector<std::string> cells;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(delimiter, start);
    if (end == std::string_view::npos)
      end = text.size();
    std::string_view cell = text.substr(start, end - start);
    if (!cell.empty() && cell.back() == '"')
      cell.remove_suffix(1);
    if (!cell.empty() && cell.front() == '"')
      cell.remove_prefix(1);
    cells.emplace_back(cell);
    start = end + 1;
  }
  return cells;
}

double CsvReader::parseDouble(std::string_view cell) { return csvParse<double>(cell, "not a number"); }

int CsvReader::parseInt(std::string_view cell) { return csvParse<int>(cell, "not an integer"); }

std::string CsvReader::excerpt(std::string_view text)
{
  if (text.size() <= excerptBytes)
    return csvEscaped(text);
  std::size_t cut = 0;
  while (cut < excerptBytes) {
    const std::size_t n = std::max<std::size_t>(utf8SequenceLength(text, cut), 1);
    if (cut + n > excerptBytes)
      break;
    cut += n;
  }
  return csvEscaped(text.substr(0, cut)) + "... (" + std::to_string(text.size()) + " bytes)";
}

std::string CsvReader::cellRefusal(std::string_view cell, const std::string& reason)
{
  std::string res = "the cell \"" + excerpt(cell) + "\" is " + reason;
  if (cell.find_first_of(";\t") != std::string_view::npos)
    res += " (cells are separated by ',')";
  return res;
}

std::string CsvReader::headerOnlyText(int headerLine)
{
  return "the file holds the header (line " + std::to_string(headerLine) +
         ") and no row of values: add the rows of data under the header";
}

std::string CsvReader::cellCountFix(std::size_t cells, std::size_t columns)
{
  return cells > columns ? "; write one cell per column: remove the extra cells, or add their columns to the header"
                         : "; write one cell per column: fill in the missing values (for example with their column's "
                           "mean) or remove the row";
}

void CsvReader::checkColumnNames(const std::vector<std::string>& names) const
{
  const std::string where = "line " + std::to_string(line);
  std::map<std::string_view, std::size_t> first;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // A name of blanks only names no column either.
    if (csvTrimBlanks(names[i]).empty())
      refuse(where + ", column " + std::to_string(i + 1) +
             ": the column name is empty; name every column in the header");
    const std::string name =
        where + ", column " + std::to_string(i + 1) + ": the column name \"" + excerpt(names[i]) + "\"";
    if (!isValidUtf8(names[i]))
      refuse(name + " is not valid UTF-8");
    // A NUL or another control character would cut or garble every message and printout naming it.
    if (holdsControlCharacter(names[i]))
      refuse(name + " holds a control character; remove it");
    const auto [it, added] = first.emplace(names[i], i);
    if (!added)
      refuse(where + ": the header names the column \"" + excerpt(names[i]) + "\" twice (columns " +
             std::to_string(it->second + 1) + " and " + std::to_string(i + 1) + ")");
  }
}

} // namespace orvane
