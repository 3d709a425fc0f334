#pragma once

#include "hebase/utils/Printable.h"

#include <istream>
#include <map>
#include <string>
#include <vector>

namespace orvane::er {

class RecordLinkageConfig;
class RecordLinkageRule;

/// Preprocessor turns one party's table of records into what record linkage encrypts: it reads
/// the records from a CSV file or stream, keeps each as read and cleaned (with the name field's
/// nickname replaced by the name), shuffles them, cuts a rule's similarity groups into weighted,
/// tagged shingles, and computes the Jaccard similarity of shingle lists.
///
/// Record file: UTF-8 text, one record per line, no header, the fields in the configured order
/// separated by commas, as Python's csv.writer and spreadsheet tools write them. A field may be
/// double-quoted: it then may hold commas, and inside it "" or \" stands for a double quote and
/// \\ for a backslash (any other backslash is kept); after its closing quote only blanks and the
/// comma may follow. A field that does not start with a quote is taken as it stands up to the next
/// comma. Blanks before a field are dropped. A comma at the end of a line adds no field, unless the
/// line is one field short without it (csv.writer's empty last field). Blank lines are skipped,
/// wherever they are; reading stops at the end of the input. A line whose fields, cleaned, are
/// the configured field names, in their order or another (with or without an index column before
/// them, as pandas' to_csv writes by default), is refused as a header, on the first line or further
/// down (files joined with their headers); so are a file of no record (empty, or blank lines
/// only), bytes that are not UTF-8 and a NUL byte (UTF-16 text). Nickname table (resources
/// "er/nick_to_name.csv"): a header line, then "nickname,name" lines, nicknames in cleaned form.
/// Both are read line by line by CsvReader: a UTF-8 byte-order mark at the start and a CR before
/// each LF are not part of any field.
///
/// Cleaning (what the equal rule compares and the similar rule cuts into shingles), by Unicode
/// code point: white space at the end is trimmed; letters, marks (accents, the vowel signs of
/// Indic scripts) and digits of every script are kept, upper case folded to lower case (simple
/// case folding: MÜLLER and Müller, ΣΤΆΘΗΣ and Στάθης, ИВАНОВ and Иванов clean alike); every run
/// of other code points (punctuation, symbols, white space) becomes one space after a letter or
/// digit and vanishes at the start; invisible format characters (direction marks, soft hyphen,
/// zero-width joiners, a byte-order mark) are dropped; code points the tables cannot tell (private
/// use, or unassigned in their Unicode version) are kept as they are. So two values that differ
/// in any letter, accent included (Müller, Möller; Brontë, Brontè; Latin A, Cyrillic А), never
/// clean alike. There is no Unicode
/// normalisation: a letter written as a base and a combining accent is another spelling than the
/// precomposed letter (Python writes what it was given; unicodedata.normalize("NFC", s) makes one
/// form). The tables are the library's own (UnicodeTable), so both parties clean alike when they
/// run one library version.
///
/// Once the records are read the object is only read: breakToShinglesByRule may run from many
/// threads at once.
class Preprocessor
{
public:
  using Record = std::vector<std::string>;

  /// Reads the nickname table and indexes the configured fields.
  /// @param config The configuration; it must outlive the preprocessor.
  /// The table is the first "er/nick_to_name.csv" of the resources folders (findResourceFile).
  /// @throws std::runtime_error "RecordLinkageConfig is not fully initialized"; "Failed to open
  ///         file <path>: looked in <folders>; set ORVANE_RESOURCES_DIR ..." when the nickname table
  ///         is missing; readNamesCsv's refusals when it is empty or malformed.
  explicit Preprocessor(const RecordLinkageConfig& config);

  /// Reads the records of a file (see initFromStream); the messages name the file.
  /// @throws std::runtime_error "Failed to open file <path>", and initFromStream's errors.
  void initFromFile(const std::string& csvPath, int numOfSamplesToTake = -1);

  /// Reads up to numOfSamplesToTake records (-1 for all; 0 or another negative number reads none;
  /// blank lines are skipped and not counted) and shuffles them. All or nothing: on an error no
  /// record is kept and the call may be repeated.
  /// @throws std::runtime_error "Preprocessor was already initialized" when records were read;
  ///         "Cannot read the records of <file>: it is empty; ..." (or "its <n> lines are all
  ///         blank") when no record is read and some were asked for; "Cannot read the record of
  ///         line <n> of <file>: it is a header row, not a record (...)" for a line of the
  ///         configured field names; "Cannot read the record of line <n> of <file>: field <k> is not
  ///         UTF-8 text ..." (or "holds a NUL byte ...") (the file is "the input" for a stream, and
  ///         the lines "line <n>");
  ///         "Number of columns in the row doesn't match number of fields. The record of line <n>
  ///         holds <k> fields, the configuration names <m> (<names>): "<the line, cut short>"" for
  ///         a line of another width; "Cannot read the record of line <n>: field <k> starts with a
  ///         double quote, and text follows its closing double quote: ..." or "... and its closing
  ///         double quote is missing ..." for a quoted field that is not closed as above;
  ///         std::out_of_range when the configuration's name field is not a configured field.
  void initFromStream(std::istream& in, int numOfSamplesToTake = -1);

  /// Parses one record line, appends it as read and cleaned (not shuffled).
  /// @throws as initFromStream for a bad line (nothing stored).
  void addRecordFromLine(const std::string& line);

  /// Returns the fields of one record line: leading white space of each field dropped, quoted
  /// fields unquoted and unescaped, a trailing comma adding no field.
  /// @throws std::runtime_error "Cannot read the record line: field <k> starts with a double quote,
  ///         and ..." for a quoted field not closed as the class comment says.
  static Record parseLine(const std::string& line);

  /// Cleans every value in place as the class comment says: trailing white space trimmed, letters,
  /// marks and digits of every script kept and case-folded, every run of other code points after a
  /// letter or digit turned into one space, a leading run dropped, invisible format characters
  /// dropped, code points the tables cannot tell kept.
  /// @throws std::invalid_argument "Value <k> is not UTF-8 text: ..."
  ///         (the values before it are cleaned, the others unchanged).
  static void cleanElements(std::vector<std::string>& values);

  /// Replaces the name field's value by its name when it is a known nickname.
  /// @throws std::out_of_range when the configuration's name field is not a configured field.
  void changeNickToName(Record& record) const;

  /// Reads the nickname table (a later line with the same nickname wins).
  /// @throws std::runtime_error "Failed to open file <path>"; "The nickname table <path> is empty:
  ///         give it a header line, then one line 'nickname,name' per nickname" for a missing
  ///         header; "Entry <n> of the nickname table <path> is not 'nickname,name': ..." for an
  ///         empty line or a line without a name after its first comma (table unchanged); the
  ///         bounds of CsvReader::readLine.
  void readNamesCsv(const std::string& path);

  /// Reads up to the delimiter like std::getline.
  /// @throws std::runtime_error "Reading a line failed: the input ended or could not be read" when
  ///         the stream ends up failed.
  static std::istream& safeGetLine(std::istream& in, std::string& line, char delim);

  /// Shuffles the records (raw and clean alike) with a generator seeded from "/dev/urandom".
  void randomShuffle();

  /// Returns the shingles of a clean record under the rule: for each similarity group g, the values
  /// of its fields (ascending names) joined by "-", cut by breakToShingles.
  /// @throws std::out_of_range for a record index beyond the records or a group field that is not
  ///         configured; std::invalid_argument for a shingle size below 1.
  std::vector<std::string> breakToShinglesByRule(int recordIndex, const RecordLinkageRule& rule) const;

  /// Appends the wrapped, tagged shingles of str, cut by UTF-8 code point (a byte that is not UTF-8
  /// counts as one): for each start position, the text of shingleSize code points (wrapping to the
  /// start), "_" group, and "_" with the number of each field the text
  /// touches, all prefixed by weight and "_" ('ann-lee', 0, 2, 3 gives '2_ann_0_0', '2_nn-_0_0',
  /// '2_n-l_0_0_1', ...).
  /// @throws std::invalid_argument for a shingle size below 1.
  void breakToShingles(const std::string& str, int group, int weight, int shinglesSize,
                       std::vector<std::string>& out) const;

  /// Returns |A ∩ B| / |A ∪ B| of the two lists taken as sets (NaN for two empty lists).
  static double Jaccard(const std::vector<std::string>& a, const std::vector<std::string>& b,
                        Verbosity verbosity = VERBOSITY_NONE);

  const std::vector<Record>& getRawRecords() const { return rawRecords; }
  const std::vector<Record>& getCleanRecords() const { return cleanRecords; }
  int getNumRecords() const { return static_cast<int>(cleanRecords.size()); }
  const std::map<std::string, std::string>& getNickToName() const { return nickToName; }
  const std::map<std::string, int>& getFieldIndex() const { return fieldIndex; }
  const std::string& getNickToNameFile() const { return nickToNameFile; }

private:
  // readRecords is initFromStream; its messages name the lines "line <n> of <source>" (without
  // " of" for an empty source).
  void readRecords(std::istream& in, int numOfSamplesToTake, const std::string& source);
  // refuseHeader refuses a line whose cleaned fields are the configured field names, in their
  // order or another (with or without an index column before them); its message names the line
  // as where says, the names as written when their order differs, and how such a line comes
  // below the first record.
  void refuseHeader(const Record& rawFields, const Record& fields, const std::string& where, bool firstRecord) const;
  // parseRecord appends the record of one line, as read and cleaned; its messages name the line
  // as where says.
  void parseRecord(const std::string& line, const std::string& where, std::vector<Record>& raw,
                   std::vector<Record>& clean) const;

  Verbosity verbosity;
  std::string nickToNameFile;
  const RecordLinkageConfig& config;
  std::vector<Record> rawRecords;
  std::vector<Record> cleanRecords;
  std::map<std::string, std::string> nickToName;
  std::map<std::string, int> fieldIndex;
  // cleanFieldNames holds the configured field names, cleaned (empty when they are not UTF-8).
  std::vector<std::string> cleanFieldNames;
};

} // namespace orvane::er
