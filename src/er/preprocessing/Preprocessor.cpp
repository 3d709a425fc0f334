#include "er/preprocessing/Preprocessor.h"

#include "er/config/RecordLinkageConfig.h"
#include "er/config/RecordLinkageRule.h"
#include "er/preprocessing/UnicodeTable.h"
#include "hebase/utils/FileUtils.h"
#include "math/tensor/CsvReader.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace orvane::er {

namespace {

bool isCsvSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// preprocessorExcerpt returns text in double quotes, cut short (CsvReader::excerpt) so that a
// message never echoes a whole line.
std::string preprocessorExcerpt(std::string_view text) { return '"' + CsvReader::excerpt(text) + '"'; }

// isBlankLine returns whether a line holds nothing but white space.
bool isBlankLine(const std::string& line) { return std::all_of(line.begin(), line.end(), isCsvSpace); }

// shuffleRecords exchanges records i and j of both lists alike, for i from the last index down to
// 1 and j uniform in [0, i], with a Mersenne Twister seeded from the system's random device.
void shuffleRecords(std::vector<Preprocessor::Record>& raw, std::vector<Preprocessor::Record>& clean)
{
  std::random_device device("/dev/urandom");
  std::mt19937 gen(device());
  for (int i = static_cast<int>(clean.size()) - 1; i >= 1; --i) {
    std::uniform_int_distribution<int> dist(0, i);
    const int j = dist(gen);
    std::swap(clean[i], clean[j]);
    std::swap(raw[i], raw[j]);
  }
}

// RecordLineError describes why a record line cannot be split: the 1-based field and the reason.
struct RecordLineError
{
  std::size_t field = 0;
  std::string reason;
};

// splitRecordLine splits a record line into fields (Preprocessor::parseLine); on a quoted field
// that does not close, or is followed by other text than blanks and a comma, it returns the
// error instead.
std::optional<RecordLineError> splitRecordLine(const std::string& line, Preprocessor::Record& fields)
{
  fields.clear();
  const std::size_t n = line.size();
  std::size_t pos = 0;
  for (;;) {
    while (pos < n && isCsvSpace(line[pos]))
      ++pos;
    if (pos >= n)
      return std::nullopt;
    const std::size_t number = fields.size() + 1;
    if (line[pos] != '"') {
      const std::size_t comma = line.find(',', pos);
      const std::size_t end = comma == std::string::npos ? n : comma;
      fields.push_back(line.substr(pos, end - pos));
      pos = comma == std::string::npos ? n : comma + 1;
      continue;
    }
    // A quoted field: "" and \" stand for a quote, \\ for a backslash; any other backslash is
    // kept, as csv.writer writes it.
    std::string field;
    bool closed = false;
    for (++pos; pos < n && !closed;) {
      const char c = line[pos++];
      if (c == '"' && pos < n && line[pos] == '"') {
        field.push_back('"');
        ++pos;
      } else if (c == '"') {
        closed = true;
      } else if (c == '\\' && pos < n && (line[pos] == '"' || line[pos] == '\\')) {
        field.push_back(line[pos++]);
      } else {
        field.push_back(c);
      }
    }
    if (!closed)
      return RecordLineError{number, "its closing double quote is missing (a field cannot span two lines)"};
    while (pos < n && isCsvSpace(line[pos]))
      ++pos;
    if (pos < n && line[pos] != ',')
      return RecordLineError{
          number, "text follows its closing double quote: " + preprocessorExcerpt(std::string_view(line).substr(pos)) +
                      "; inside double quotes write a double quote as \"\" or \\\""};
    fields.push_back(std::move(field));
    pos = pos < n ? pos + 1 : n;
  }
}

// printQuotedList writes {'a', 'b', ...}.
void printQuotedList(std::ostream& out, const std::vector<std::string>& vals)
{
  out << "{'";
  for (std::size_t i = 0; i < vals.size(); ++i)
    out << (i == 0 ? "" : "', '") << vals[i];
  out << "'}";
}

} // namespace

Preprocessor::Preprocessor(const RecordLinkageConfig& cfg) : verbosity(cfg.getVerbosity()), config(cfg)
{
  if (!config.isFullyInitialized())
    throw std::runtime_error("RecordLinkageConfig is not fully initialized");
  nickToNameFile = findResourceFile("er/nick_to_name.csv", "Failed to open file ");
  readNamesCsv(nickToNameFile);
  const std::vector<std::string>& names = config.getFieldsNames();
  for (std::size_t i = 0; i < names.size(); ++i)
    fieldIndex[names[i]] = static_cast<int>(i);
  // Names and fields compare as cleaned, so "First Name" is the field first_name. Names that are
  // not UTF-8 text (no field can hold them) leave no header to refuse.
  try {
    std::vector<std::string> cleaned = names;
    cleanElements(cleaned);
    cleanFieldNames = std::move(cleaned);
  } catch (const std::invalid_argument&) {}
}

void Preprocessor::initFromFile(const std::string& csvPath, int numOfSamplesToTake)
{
  if (config.getVerbosity() >= VERBOSITY_LOW)
    std::cout << "csvPath=" << csvPath << std::endl;
  FileInputStream in = FileUtils::openIfstream(csvPath, std::ios::in, std::ios::badbit, DATA_READ_LIMIT);
  readRecords(in, numOfSamplesToTake, csvPath);
}

void Preprocessor::initFromStream(std::istream& in, int numOfSamplesToTake) { readRecords(in, numOfSamplesToTake, ""); }

void Preprocessor::readRecords(std::istream& in, int numOfSamplesToTake, const std::string& source)
{
  if (!cleanRecords.empty())
    throw std::runtime_error("Preprocessor was already initialized: a manager loads its records once; build a new "
                             "RecordLinkageManager to load other records");
  const bool verbose = config.getVerbosity() >= VERBOSITY_LOW;
  if (verbose) {
    std::cout << "Initializing preprocessor... [Number of samples to take= ";
    if (numOfSamplesToTake == -1)
      std::cout << "take all";
    else
      std::cout << numOfSamplesToTake;
    std::cout << "]" << std::endl;
  }

  // All or nothing: a bad line leaves no record behind, in particular no unshuffled one.
  std::vector<Record> raw;
  std::vector<Record> clean;
  const std::string of = source.empty() ? "" : " of " + source;
  // The lines as their writer meant them: without a byte-order mark or a CR before the LF.
  CsvReader reader(in);
  std::string line;
  while (numOfSamplesToTake == -1 || std::cmp_less(raw.size(), numOfSamplesToTake)) {
    if (!reader.readLine(line))
      break;
    // A blank line is skipped: it used to end the records, and the records after it were lost.
    if (isBlankLine(line))
      continue;
    parseRecord(line, "line " + std::to_string(reader.lineNumber()) + of, raw, clean);
  }
  // A file of no record (a failed export, a cut copy) would only report that nothing matches.
  if (raw.empty() && (numOfSamplesToTake == -1 || numOfSamplesToTake > 0)) {
    const std::string what = source.empty() ? "the input" : source;
    throw std::runtime_error("Cannot read the records of " + what + ": " +
                             (reader.lineNumber() == 0
                                  ? std::string("it is empty")
                                  : "its " + std::to_string(reader.lineNumber()) +
                                        (reader.lineNumber() == 1 ? " line is blank" : " lines are all blank")) +
                             "; a record file holds one record per line");
  }
  shuffleRecords(raw, clean);
  rawRecords = std::move(raw);
  cleanRecords = std::move(clean);

  if (verbose)
    std::cout << "Preprocessor initialized successfully with " << cleanRecords.size() << " records." << std::endl
              << std::endl;
}

void Preprocessor::addRecordFromLine(const std::string& line)
{
  parseRecord(line, "the line", rawRecords, cleanRecords);
}

void Preprocessor::parseRecord(const std::string& line, const std::string& where, std::vector<Record>& raw,
                               std::vector<Record>& clean) const
{
  Record fields;
  if (const std::optional<RecordLineError> error = splitRecordLine(line, fields))
    throw std::runtime_error("Cannot read the record of " + where + ": field " + std::to_string(error->field) +
                             " starts with a double quote, and " + error->reason);
  // Cleaning reads UTF-8: other bytes (Latin-1, Windows-1252) would clean to other letters.
  for (std::size_t k = 0; k < fields.size(); ++k) {
    const std::size_t bad = UnicodeTable::findInvalidUtf8(fields[k]);
    if (bad != std::string::npos)
      throw std::runtime_error("Cannot read the record of " + where + ": field " + std::to_string(k + 1) +
                               " is not UTF-8 text (byte " + std::to_string(bad + 1) +
                               " of the field): " + preprocessorExcerpt(fields[k]) +
                               "; write the file as UTF-8 (Python: open(path, \"w\", encoding=\"utf-8\"))");
    // A NUL byte is UTF-8 but no text: UTF-16 without a byte-order mark puts one beside every
    // ASCII letter, and its records would link with no UTF-8 file.
    const std::size_t nul = fields[k].find('\0');
    if (nul != std::string::npos)
      throw std::runtime_error("Cannot read the record of " + where + ": field " + std::to_string(k + 1) +
                               " holds a NUL byte (byte " + std::to_string(nul + 1) +
                               " of the field); a record file is UTF-8 text, and a file with a NUL byte beside every "
                               "letter is UTF-16: write it as UTF-8 (Python: open(path, \"w\", encoding=\"utf-8\"))");
  }
  Record cleaned = fields;
  cleanElements(cleaned);
  // Every line, not only the first: files joined with their headers hold one further down.
  refuseHeader(fields, cleaned, where, raw.empty());
  const std::vector<std::string>& names = config.getFieldsNames();
  // A comma at the end of the line ends the last field, unless the line is one field short
  // without it: then it leaves an empty last field, as csv.writer writes one.
  const auto last = std::find_if_not(line.rbegin(), line.rend(), isCsvSpace);
  if (fields.size() + 1 == names.size() && last != line.rend() && *last == ',') {
    fields.emplace_back();
    cleaned.emplace_back();
  }
  if (fields.size() != names.size()) {
    std::string expected;
    for (const std::string& name : names)
      expected += (expected.empty() ? "" : ", ") + name;
    throw std::runtime_error("Number of columns in the row doesn't match number of fields. The record of " + where +
                             " holds " + std::to_string(fields.size()) + " fields, the configuration names " +
                             std::to_string(names.size()) + " (" + expected + "): " + preprocessorExcerpt(line));
  }
  changeNickToName(cleaned);
  raw.push_back(std::move(fields));
  clean.push_back(std::move(cleaned));
}

void Preprocessor::refuseHeader(const Record& rawFields, const Record& fields, const std::string& where,
                                bool firstRecord) const
{
  const std::vector<std::string>& names = cleanFieldNames;
  if (names.empty() || fields.empty())
    return;
  const auto same = [&](std::size_t fieldFrom, std::size_t nameFrom) {
    return fields.size() - fieldFrom == names.size() - nameFrom &&
           std::equal(names.begin() + static_cast<std::ptrdiff_t>(nameFrom), names.end(),
                      fields.begin() + static_cast<std::ptrdiff_t>(fieldFrom));
  };
  // The names in another order (csv.DictWriter's own field order, a reordered data frame): the
  // columns below are not those of the configuration either.
  const auto permuted = [&](std::size_t fieldFrom) {
    return fields.size() - fieldFrom == names.size() &&
           std::is_permutation(names.begin(), names.end(), fields.begin() + static_cast<std::ptrdiff_t>(fieldFrom));
  };
  std::string list;
  for (const std::string& name : config.getFieldsNames())
    list += (list.empty() ? "" : ", ") + name;
  std::string layout;
  if (same(0, 0))
    layout = "it names the configured fields";
  // An index column before the names: pandas writes one unless told not to, with an empty name.
  else if (same(1, 0))
    layout = "it names the configured fields after an index column";
  else if (names.size() >= 2 && fields[0].empty() && same(1, 1))
    layout =
        "it names the configured fields, the first (" + config.getFieldsNames()[0] + ") as an unnamed index column";
  else if (permuted(0) || permuted(1)) {
    const std::size_t from = permuted(0) ? 0 : 1;
    std::string written;
    for (std::size_t i = from; i < rawFields.size(); ++i)
      written += (written.empty() ? "" : ", ") + CsvReader::excerpt(rawFields[i]);
    layout =
        std::string("it names the configured fields in another order") + (from == 1 ? " after an index column" : "");
    list = written + "; the configuration names " + list + ", and reads the columns in that order";
  } else
    return;
  if (!firstRecord)
    list += "; below the first record, as files joined with their headers or to_csv(mode=\"a\") write it";
  throw std::runtime_error("Cannot read the record of " + where + ": it is a header row, not a record (" + layout +
                           ": " + list +
                           "). A record file holds records only: write it without a header (pandas: to_csv(path, "
                           "header=False), and index=False unless the index is a configured field; csv.writer: "
                           "leave out the header row), or delete the line");
}

Preprocessor::Record Preprocessor::parseLine(const std::string& line)
{
  Record fields;
  if (const std::optional<RecordLineError> error = splitRecordLine(line, fields))
    throw std::runtime_error("Cannot read the record line: field " + std::to_string(error->field) +
                             " starts with a double quote, and " + error->reason);
  return fields;
}

void Preprocessor::cleanElements(std::vector<std::string>& values)
{
  for (std::size_t k = 0; k < values.size(); ++k) {
    const std::string& v = values[k];
    // Letters and digits are kept, case-folded; a run of other code points becomes one space
    // after a letter or digit, unless it ends the value and holds only white space (trimmed).
    std::string res;
    res.reserve(v.size());
    bool seenWord = false;
    bool inRun = false;
    bool runHasNonSpace = false;
    char32_t cp = 0;
    for (std::size_t pos = 0; pos < v.size();) {
      const std::size_t len = UnicodeTable::decodeUtf8(v, pos, cp);
      if (len == 0)
        throw std::invalid_argument("Value " + std::to_string(k + 1) + " is not UTF-8 text: " + preprocessorExcerpt(v));
      pos += len;
      // Invisible format characters are no part of a word, nor a break between two.
      if (UnicodeTable::isIgnorable(cp))
        continue;
      if (!UnicodeTable::isWord(cp)) {
        runHasNonSpace = runHasNonSpace || !UnicodeTable::isSpace(cp);
        inRun = true;
        continue;
      }
      if (inRun && seenWord)
        res.push_back(' ');
      inRun = false;
      runHasNonSpace = false;
      seenWord = true;
      if (cp < 0x80)
        res.push_back(static_cast<char>(UnicodeTable::foldCase(cp)));
      else
        UnicodeTable::appendUtf8(res, UnicodeTable::foldCase(cp));
    }
    if (inRun && runHasNonSpace && seenWord)
      res.push_back(' ');
    values[k] = std::move(res);
  }
}

void Preprocessor::changeNickToName(Record& record) const
{
  const int index = fieldIndex.at(config.getNameFieldName());
  std::string& value = record.at(static_cast<std::size_t>(index));
  const auto it = nickToName.find(value);
  if (it != nickToName.end())
    value = it->second;
}

void Preprocessor::readNamesCsv(const std::string& path)
{
  FileInputStream in = FileUtils::openIfstream(path, std::ios::in, std::ios::badbit, SETTINGS_READ_LIMIT);
  std::map<std::string, std::string> table;
  CsvReader reader(in);
  std::string line;
  if (!reader.readLine(line))
    throw std::runtime_error("The nickname table " + path +
                             " is empty: give it a header line, then one line 'nickname,name' per nickname");
  for (int64_t entry = 1; reader.readLine(line); ++entry) {
    const std::size_t comma = line.find(',');
    if (line.empty() || comma == std::string::npos || comma + 1 == line.size())
      throw std::runtime_error("Entry " + std::to_string(entry) + " of the nickname table " + path +
                               " is not 'nickname,name': give each line after the header a nickname, a comma and "
                               "a name");
    table[line.substr(0, comma)] = line.substr(comma + 1);
  }
  nickToName = std::move(table);
}

std::istream& Preprocessor::safeGetLine(std::istream& in, std::string& line, char delim)
{
  if (!std::getline(in, line, delim))
    throw std::runtime_error("Reading a line failed: the input ended or could not be read");
  return in;
}

void Preprocessor::randomShuffle() { shuffleRecords(rawRecords, cleanRecords); }

std::vector<std::string> Preprocessor::breakToShinglesByRule(int recordIndex, const RecordLinkageRule& rule) const
{
  if (recordIndex < 0 || recordIndex >= getNumRecords())
    throw std::out_of_range("Record index " + std::to_string(recordIndex) + " is not below the number of records " +
                            std::to_string(getNumRecords()));
  const Record& record = cleanRecords[static_cast<std::size_t>(recordIndex)];
  std::vector<std::string> res;
  const std::vector<FieldsConfig>& groups = rule.getFieldsConfigs();
  for (std::size_t g = 0; g < groups.size(); ++g) {
    std::string joined;
    bool first = true;
    for (const std::string& field : groups[g].getFields()) {
      if (!first)
        joined += '-';
      first = false;
      joined += record.at(static_cast<std::size_t>(fieldIndex.at(field)));
    }
    breakToShingles(joined, static_cast<int>(g), groups[g].getWeight(), groups[g].getShinglesSize(), res);
  }
  if (verbosity >= VERBOSITY_DETAILED) {
    std::cout << "Preprocessor::breakToShinglesByFieldsConfigs [record= " << recordIndex << "]" << std::endl;
    std::cout << "output shingles:";
    printQuotedList(std::cout, res);
    std::cout << std::endl << std::endl;
  }
  return res;
}

void Preprocessor::breakToShingles(const std::string& str, int group, int weight, int shinglesSize,
                                   std::vector<std::string>& out) const
{
  if (shinglesSize < 1)
    throw std::invalid_argument("Shingle size " + std::to_string(shinglesSize) + " is below 1");
  // Shingles are cut by code point, so a letter is never split. starts holds the offset of every
  // code point of the extended string (str followed by its first shinglesSize code points), and
  // its end.
  std::vector<std::size_t> starts;
  starts.reserve(str.size() + 1);
  char32_t cp = 0;
  for (std::size_t pos = 0; pos < str.size();) {
    starts.push_back(pos);
    pos += std::max<std::size_t>(UnicodeTable::decodeUtf8(str, pos, cp), 1);
  }
  const std::size_t length = starts.size();
  const std::size_t wrap = std::min(static_cast<std::size_t>(shinglesSize), length);
  const std::string extended = str + str.substr(0, wrap < length ? starts[wrap] : str.size());
  for (std::size_t j = 0; j < wrap; ++j)
    starts.push_back(str.size() + starts[j]);
  starts.push_back(extended.size());
  const std::string weightPrefix = std::to_string(weight) + "_";
  const std::string groupTag = '_' + std::to_string(group);
  std::vector<std::string> tagged;
  int fieldCounter = 0;
  for (std::size_t i = 0; i < length; ++i) {
    const std::size_t last = std::min(i + static_cast<std::size_t>(shinglesSize), starts.size() - 1);
    const std::string_view text = std::string_view(extended).substr(starts[i], starts[last] - starts[i]);
    if (text.front() == '-')
      ++fieldCounter;
    // The dashes strictly between the first and the last code point.
    const int dashes =
        last - i < 3
            ? 0
            : static_cast<int>(std::count(extended.begin() + starts[i + 1], extended.begin() + starts[last - 1], '-'));
    std::string shingle(text);
    shingle += groupTag;
    for (int j = 0; j <= dashes; ++j) {
      shingle += '_';
      shingle += std::to_string(fieldCounter + j);
    }
    out.push_back(weightPrefix + shingle);
    if (verbosity >= VERBOSITY_EXTRA_DETAILED)
      tagged.push_back(std::move(shingle));
  }
  if (verbosity >= VERBOSITY_EXTRA_DETAILED) {
    std::cout << "Preprocessor::breakToShingles" << std::endl;
    std::cout << "str= " << str << std::endl;
    std::cout << "group= " << group << std::endl;
    std::cout << "weight= " << weight << std::endl;
    std::cout << "shignleSize= " << shinglesSize << std::endl;
    std::cout << "shingles without weights extension: " << std::endl << "{";
    for (std::size_t i = 0; i < tagged.size(); ++i)
      std::cout << (i == 0 ? "'" : ",'") << tagged[i] << "'";
    std::cout << "}" << std::endl << std::endl;
  }
}

double Preprocessor::Jaccard(const std::vector<std::string>& a, const std::vector<std::string>& b, Verbosity verbosity)
{
  const std::set<std::string> setA(a.begin(), a.end());
  const std::set<std::string> setB(b.begin(), b.end());
  std::vector<std::string> intersection;
  std::vector<std::string> unionSet;
  std::set_intersection(setA.begin(), setA.end(), setB.begin(), setB.end(), std::back_inserter(intersection));
  std::set_union(setA.begin(), setA.end(), setB.begin(), setB.end(), std::back_inserter(unionSet));
  if (verbosity >= VERBOSITY_LOW) {
    std::cout << "Preprocessor::Jaccard" << std::endl << "shingleSetA:" << std::endl;
    printQuotedList(std::cout, a);
    std::cout << std::endl << std::endl << "shingleSetB:" << std::endl;
    printQuotedList(std::cout, b);
    std::cout << std::endl << std::endl << "intersection (size= " << intersection.size() << "):" << std::endl;
    printQuotedList(std::cout, intersection);
    std::cout << std::endl << std::endl << "union: (size= " << unionSet.size() << "):" << std::endl;
    printQuotedList(std::cout, unionSet);
    std::cout << std::endl << std::endl;
  }
  return static_cast<double>(intersection.size()) / static_cast<double>(unionSet.size());
}

} // namespace orvane::er
