#include "common/ErrorText.h"
#include "common/ResourcesDir.h"
#include "er/ErTestUtils.h"
#include "er/config/RecordLinkageRule.h"
#include "er/preprocessing/Preprocessor.h"
#include "hebase/utils/OmpExceptionCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using orvane::er::Preprocessor;
using orvane::er::RecordLinkageConfig;
using orvane::er::RecordLinkageRule;
using orvane::er::RL_RULE_SIMILAR;
using orvane::er::test::makeErConfig;
using orvane::test::errorOf;
using orvane::test::ResourcesDir;

namespace {

using Strings = std::vector<std::string>;

// A resources directory of its own (er/nick_to_name.csv), removed at scope exit.
class NicknameDir
{
public:
  explicit NicknameDir(const std::string& table)
  {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvane_er_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr)
      throw std::runtime_error("mkdtemp failed");
    path = tmpl;
    std::filesystem::create_directory(path / "er");
    std::ofstream(path / "er" / "nick_to_name.csv") << table;
  }
  ~NicknameDir() { std::filesystem::remove_all(path); }
  std::string dir() const { return path.string(); }

private:
  std::filesystem::path path;
};

// The preprocessor of the repository's nickname table.
class PreprocessorTest : public testing::Test
{
protected:
  ResourcesDir resources{orvane::test::repositoryResourcesDir()};
  RecordLinkageConfig config = makeErConfig();
};

std::string numberedLines(int count)
{
  std::ostringstream res;
  for (int i = 0; i < count; ++i)
    res << "n" << i << ",last" << i << ",city\n";
  return res.str();
}

} // namespace

TEST_F(PreprocessorTest, ConstructionChecks)
{
  const RecordLinkageConfig incomplete;
  EXPECT_EQ(errorOf<std::runtime_error>([&] { Preprocessor p(incomplete); }),
            "RecordLinkageConfig is not fully initialized");
  const Preprocessor p(config);
  EXPECT_EQ(p.getNickToName().at("bob"), "robert");
  EXPECT_EQ(p.getFieldIndex().at("city"), 2);
  EXPECT_EQ(p.getNickToNameFile(), orvane::test::repositoryResourcesDir() + "/er/nick_to_name.csv");
  EXPECT_EQ(p.getNumRecords(), 0);
}

TEST(Preprocessor, NicknameTableErrors)
{
  const RecordLinkageConfig config = makeErConfig();
  {
    NicknameDir dir("nickname,name\nbob,robert\nbob,bobby, jr\n");
    ResourcesDir resources(dir.dir());
    const Preprocessor p(config);
    EXPECT_EQ(p.getNickToName().at("bob"), "bobby, jr");
  }
  // The table's name, then what is wrong with it and the form it needs.
  const std::string badEntry =
      " is not 'nickname,name': give each line after the header a nickname, a comma and a name";
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"", " is empty: give it a header line, then one line 'nickname,name' per nickname"},
      {"header\nbob,robert\n\nal,albert\n", badEntry},
      {"header\nbob\n", badEntry},
      {"header\nbob,\n", badEntry},
  };
  for (const auto& [table, tail] : rows) {
    SCOPED_TRACE(table);
    NicknameDir dir(table);
    ResourcesDir resources(dir.dir());
    const std::string file = dir.dir() + "/er/nick_to_name.csv";
    const std::string entry = table.find("\n\n") != std::string::npos ? "Entry 2 of " : "Entry 1 of ";
    EXPECT_EQ(errorOf<std::runtime_error>([&] { Preprocessor p(config); }),
              (table.empty() ? std::string("The nickname table ") : entry + "the nickname table ") + file + tail);
  }
  ResourcesDir missing("/nonexistent/orvane");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { Preprocessor p(config); }),
            "Failed to open file /nonexistent/orvane/er/nick_to_name.csv: looked in /nonexistent/orvane, named by "
            "ORVANE_RESOURCES_DIR; set ORVANE_RESOURCES_DIR to the resources folder that holds er/nick_to_name.csv");
}

TEST(Preprocessor, ParseLine)
{
  struct Row
  {
    const char* name;
    std::string line;
    Strings fields;
  };
  const std::vector<Row> rows = {
      {"quoted with comma", "  \"Smith, John\" , 42,x", {"Smith, John", "42", "x"}},
      {"empty middle field", "a,,b", {"a", "", "b"}},
      {"trailing comma", "a,b,", {"a", "b"}},
      {"leading blanks dropped, trailing kept", " a , \tb", {"a ", "b"}},
      {"escapes", R"("a\"b\\c",d)", {"a\"b\\c", "d"}},
      {"empty", "", {}},
      // As Python's csv.writer writes them: a doubled quote is one quote (it used to end the field
      // and drop the rest), a quoted comma stays in its field.
      {"doubled quote", R"(Ann,"O""Hare",x)", {"Ann", "O\"Hare", "x"}},
      {"doubled quotes and a comma", R"(Ann,"say ""hi"", bye",x)", {"Ann", "say \"hi\", bye", "x"}},
      {"quotes only", R"("""",x)", {"\"", "x"}},
      {"empty quoted field", R"("",x,"")", {"", "x", ""}},
      {"other backslashes kept", R"("C:\dir, a\b",x\y)", {"C:\\dir, a\\b", "x\\y"}},
      {"quote inside an unquoted field", R"(O"Hare,x)", {"O\"Hare", "x"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Preprocessor::parseLine(row.line), row.fields);
  }
}

// A quoted field that does not close, or is followed by more than blanks and the comma, is refused:
// the text after the quote used to be dropped ("O"Hare" read as "O").
TEST(Preprocessor, ParseLineRefusesMalformedQuotes)
{
  const std::string start = "Cannot read the record line: field ";
  const std::string after = " starts with a double quote, and text follows its closing double quote: ";
  const std::string hint = "; inside double quotes write a double quote as \"\" or \\\"";
  const std::string open = " starts with a double quote, and its closing double quote is missing (a field cannot "
                           "span two lines)";
  struct Row
  {
    const char* name;
    std::string line;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"text after the quote", R"(Ann,"O"Hare",x)", start + "2" + after + R"("Hare",x")" + hint},
      {"text after a spaced quote", R"("a" b,c)", start + "1" + after + R"("b,c")" + hint},
      {"long text cut short", "\"a\"" + std::string(50, 'z'),
       start + "1" + after + '"' + std::string(40, 'z') + "... (50 bytes)\"" + hint},
      {"unterminated", "\"abc", start + "1" + open},
      {"escaped closing quote", R"(x,"abc\")", start + "2" + open},
      {"odd doubled quotes", R"("a"",b)", start + "1" + open},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(errorOf<std::runtime_error>([&] { Preprocessor::parseLine(row.line); }), row.message);
  }
}

TEST(Preprocessor, CleanElements)
{
  Strings values = {"  Mary-Ann  Smith ",
                    "Smith.",
                    "...",
                    "O'Brien",
                    "Jos\xc3\xa9 Lu",
                    "\xc3\x84"
                    "bc",
                    "\t42\r",
                    "ABC123",
                    "Smith\xc2\xa0",
                    "\xe2\x80\x94Jean\xe2\x80\x91Luc\xe2\x80\x94"};
  Preprocessor::cleanElements(values);
  // Before: "jos lu" and "bc" (every byte of a non-ASCII letter became a space), "smith " for the
  // trailing no-break space.
  EXPECT_EQ(values, (Strings{"mary ann smith", "smith ", "", "o brien", "jos\xc3\xa9 lu",
                             "\xc3\xa4"
                             "bc",
                             "42", "abc123", "smith", "jean luc "}));
  Strings bad = {"ok", "M\xfcller"};
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { Preprocessor::cleanElements(bad); }),
            "Value 2 is not UTF-8 text: \"M\\xfcller\"");
}

// Names in several scripts, cleaned and cut into shingles of 3 code points: the equal rule links
// two values when they clean alike, the similar rule by the Jaccard similarity of their shingles
// (the expected fractions counted by hand from the shingles). Before, every byte of a non-ASCII
// letter became a space: each decoy pair cleaned alike ("m ller", "bront ", "" for Chinese and
// Cyrillic, Greek and Devanagari) and had a Jaccard similarity of 1 (0/0 for empty values).
TEST_F(PreprocessorTest, NamesInEveryScript)
{
  struct Row
  {
    const char* name;
    std::string a;
    std::string b;
    std::string cleanA;
    std::string cleanB; // empty: as cleanA
    double jaccard;
  };
  const std::vector<Row> rows = {
      // Decoys: different people, never equal.
      {"umlaut", "M\u00fcller", "M\u00f6ller", "m\u00fcller", "m\u00f6ller", 1.0 / 3},
      {"grave and diaeresis", "Bront\u00eb", "Bront\u00e8", "bront\u00eb", "bront\u00e8", 1.0 / 3},
      {"Chinese", "\u738b\u4f1f", "\u674e\u5a1c", "\u738b\u4f1f", "\u674e\u5a1c", 0.0},
      {"Cyrillic", "\u0418\u0432\u0430\u043d\u043e\u0432\u0430", "\u041f\u0435\u0442\u0440\u043e\u0432\u0430",
       "\u0438\u0432\u0430\u043d\u043e\u0432\u0430", "\u043f\u0435\u0442\u0440\u043e\u0432\u0430", 1.0 / 13},
      {"Greek", "\u03a0\u03b1\u03c0\u03b1\u03b4\u03cc\u03c0\u03bf\u03c5\u03bb\u03bf\u03c2",
       "\u03a0\u03b1\u03c0\u03b1\u03b4\u03ac\u03ba\u03b7\u03c2",
       "\u03c0\u03b1\u03c0\u03b1\u03b4\u03cc\u03c0\u03bf\u03c5\u03bb\u03bf\u03c3",
       "\u03c0\u03b1\u03c0\u03b1\u03b4\u03ac\u03ba\u03b7\u03c3", 4.0 / 17},
      {"Latin A, Cyrillic A", "Anna", "\u0410nna", "anna", "\u0430nna", 1.0 / 7},
      {"Devanagari vowel sign", "\u0930\u093e\u092e", "\u0930\u092e", "\u0930\u093e\u092e", "\u0930\u092e", 0.0},
      // Case pairs: one person, always equal.
      {"German upper case", "M\u00dcLLER", "M\u00fcller", "m\u00fcller", "", 1.0},
      {"Turkish name", "\u00d6ZIL", "\u00d6zil", "\u00f6zil", "", 1.0},
      {"capital I with dot", "\u0130STANBUL", "istanbul", "istanbul", "", 1.0},
      {"Greek final sigma", "\u03a3\u03a4\u0386\u0398\u0397\u03a3", "\u03a3\u03c4\u03ac\u03b8\u03b7\u03c2",
       "\u03c3\u03c4\u03ac\u03b8\u03b7\u03c3", "", 1.0},
      {"Cyrillic upper case", "\u0401\u041b\u041a\u0418\u041d", "\u0451\u043b\u043a\u0438\u043d",
       "\u0451\u043b\u043a\u0438\u043d", "", 1.0},
      {"punctuation folds", "Jean\u2011Luc\u00a0", "jean-luc", "jean luc", "", 1.0},
      // Code points the tables do not know are kept as they are (before, separators: both values
      // cleaned to the first ideograph and a space): a private-use character and an ideograph of a
      // later Unicode version.
      {"private use", "\u738b\ue000", "\u738b\ue001", "\u738b\ue000", "\u738b\ue001", 0.0},
      {"later ideograph", "\u738b\U00031350", "\u738b\U00031351", "\u738b\U00031350", "\u738b\U00031351", 0.0},
      // Invisible format characters are dropped (before, separators: "m\u00fcl ler " and "\u05db\u05d4\u05df ").
      {"soft hyphen, direction mark", "M\u00fcl\u00adler\u200e", "M\u00fcller", "m\u00fcller", "", 1.0},
      {"direction marks, zero-width joiners", "\u200f\u05db\u05d4\u200d\u05df\u200f", "\u05db\u05d4\u05df",
       "\u05db\u05d4\u05df", "", 1.0},
      {"byte-order mark inside", "An\ufeffna", "Anna", "anna", "", 1.0},
  };
  const Preprocessor p(config);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Strings values = {row.a, row.b};
    Preprocessor::cleanElements(values);
    EXPECT_EQ(values[0], row.cleanA);
    EXPECT_EQ(values[1], row.cleanB.empty() ? row.cleanA : row.cleanB);
    Strings shinglesA;
    Strings shinglesB;
    p.breakToShingles(values[0], 0, 1, 3, shinglesA);
    p.breakToShingles(values[1], 0, 1, 3, shinglesB);
    EXPECT_DOUBLE_EQ(Preprocessor::Jaccard(shinglesA, shinglesB), row.jaccard);
  }
}

// Records and the nickname table as spreadsheet tools write them: a byte-order mark and CR LF
// line ends are no part of any field. The raw records used to keep them, a line of CR LF alone was
// a record of no field, and a CR LF table mapped "bob" to "robert\r".
TEST(Preprocessor, ByteOrderMarkAndCrlf)
{
  const RecordLinkageConfig config = makeErConfig();
  NicknameDir dir("\xEF\xBB\xBF"
                  "nickname,name\r\nbob,robert\r\n");
  ResourcesDir resources(dir.dir());
  Preprocessor p(config);
  EXPECT_EQ(p.getNickToName().at("bob"), "robert");
  std::istringstream in("\xEF\xBB\xBF"
                        "Bob,Lee,Paris\r\nAnn,Wu,Oslo\r\n\r\nlast,line,read\r\n");
  p.initFromStream(in);
  ASSERT_EQ(p.getNumRecords(), 3); // the empty line is skipped
  for (int i = 0; i < 3; ++i) {
    const Strings& raw = p.getRawRecords()[i];
    const Strings& clean = p.getCleanRecords()[i];
    if (raw[0] == "Bob") {
      EXPECT_EQ(raw, (Strings{"Bob", "Lee", "Paris"}));
      EXPECT_EQ(clean, (Strings{"robert", "lee", "paris"}));
    } else if (raw[0] == "Ann") {
      EXPECT_EQ(raw, (Strings{"Ann", "Wu", "Oslo"}));
    } else {
      EXPECT_EQ(raw, (Strings{"last", "line", "read"}));
    }
  }
}

TEST_F(PreprocessorTest, ReadsCleansAndReplacesNicknames)
{
  Preprocessor p(config);
  std::istringstream in("  \"Smith, John\" , 42,x\n Bob ,Lee,Paris\n");
  p.initFromStream(in);
  ASSERT_EQ(p.getNumRecords(), 2);
  for (int i = 0; i < 2; ++i) {
    const Strings& raw = p.getRawRecords()[i];
    const Strings& clean = p.getCleanRecords()[i];
    if (raw[0] == "Smith, John") {
      EXPECT_EQ(raw, (Strings{"Smith, John", "42", "x"}));
      EXPECT_EQ(clean, (Strings{"smith john", "42", "x"}));
    } else {
      EXPECT_EQ(raw, (Strings{"Bob ", "Lee", "Paris"}));
      EXPECT_EQ(clean, (Strings{"robert", "lee", "paris"}));
    }
  }
  // Only the name field is looked up.
  Strings record = {"tom", "tom", "tom"};
  p.changeNickToName(record);
  EXPECT_EQ(record, (Strings{"thomas", "tom", "tom"}));
  EXPECT_EQ(errorOf<std::runtime_error>([&] {
              std::istringstream again("a,b,c\n");
              p.initFromStream(again);
            }),
            "Preprocessor was already initialized: a manager loads its records once; build a new "
            "RecordLinkageManager to load other records");
}

TEST_F(PreprocessorTest, SamplesToTake)
{
  struct Row
  {
    std::string text;
    int samples;
    int expected;
  };
  const std::vector<Row> rows = {
      {numberedLines(5), 3, 3},
      {numberedLines(5), -1, 5},
      {numberedLines(5), 0, 0},
      {numberedLines(5), -2, 0},
      {numberedLines(5), 9, 5},
      {numberedLines(2) + "\n" + numberedLines(3), -1, 5},
      // Blank lines are skipped and not counted.
      {numberedLines(2) + "\n \t\n" + numberedLines(3), 3, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.samples) + " of\n" + row.text);
    Preprocessor p(config);
    std::istringstream in(row.text);
    p.initFromStream(in, row.samples);
    EXPECT_EQ(p.getNumRecords(), row.expected);
    EXPECT_EQ(p.getRawRecords().size(), p.getCleanRecords().size());
  }
}

// Raw and clean records stay paired through the shuffle, whose order is not the input's.
TEST_F(PreprocessorTest, ShuffleKeepsRecordsPaired)
{
  const int n = 60;
  Preprocessor p(config);
  std::istringstream in(numberedLines(n));
  p.initFromStream(in);
  ASSERT_EQ(p.getNumRecords(), n);
  std::vector<bool> seen(n, false);
  bool inInputOrder = true;
  for (int i = 0; i < n; ++i) {
    const Strings& raw = p.getRawRecords()[i];
    const int line = std::stoi(raw[0].substr(1));
    ASSERT_FALSE(seen[line]);
    seen[line] = true;
    inInputOrder &= line == i;
    EXPECT_EQ(p.getCleanRecords()[i], (Strings{raw[0], raw[1], "city"}));
  }
  // 1 / 60! of all orders is the input order.
  EXPECT_FALSE(inInputOrder);
  Preprocessor q(config);
  std::istringstream again(numberedLines(n));
  q.initFromStream(again);
  EXPECT_NE(q.getRawRecords(), p.getRawRecords());
}

// A bad line keeps no record (in particular no unshuffled one); the reading can be repeated.
TEST_F(PreprocessorTest, BadLineKeepsNothing)
{
  Preprocessor p(config);
  std::istringstream bad(numberedLines(3) + "only,two\n" + numberedLines(2));
  EXPECT_EQ(errorOf<std::runtime_error>([&] { p.initFromStream(bad); }),
            "Number of columns in the row doesn't match number of fields. The record of line 4 holds 2 fields, the "
            "configuration names 3 (first, last, city): \"only,two\"");
  EXPECT_EQ(p.getNumRecords(), 0);
  EXPECT_TRUE(p.getRawRecords().empty());
  std::istringstream good(numberedLines(4));
  p.initFromStream(good);
  EXPECT_EQ(p.getNumRecords(), 4);

  EXPECT_THROW(p.addRecordFromLine("a,b,c,d"), std::runtime_error);
  EXPECT_EQ(p.getNumRecords(), 4);
  p.addRecordFromLine("Bill,b,c");
  EXPECT_EQ(p.getCleanRecords().back(), (Strings{"william", "b", "c"}));
}

TEST_F(PreprocessorTest, ReadsFiles)
{
  NicknameDir dir("h\n");
  const std::string path = dir.dir() + "/records.csv";
  std::ofstream(path) << numberedLines(4);
  Preprocessor p(config);
  p.initFromFile(path, -1);
  EXPECT_EQ(p.getNumRecords(), 4);
  Preprocessor q(config);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { q.initFromFile(dir.dir() + "/missing.csv"); }),
            "Failed to open file " + dir.dir() + "/missing.csv: No such file or directory");
}

// Record files as Python's csv.writer writes them, and as the backslash dialect does: each is read
// as written, or refused naming its file and line. Before, "O""Hare" and "O""Neil" both read as
// "O", a quoted comma was refused as a row of the wrong width, and a blank line ended the records.
TEST_F(PreprocessorTest, RecordFilesAreReadAsWritten)
{
  NicknameDir dir("h\n");
  const std::string path = dir.dir() + "/records.csv";
  struct Row
  {
    const char* name;
    std::string text;
    std::vector<Strings> records; // in input order
    std::string error;            // after "<file>: ", empty when read
  };
  const std::vector<Row> rows = {
      {"csv.writer doubled quotes, CR LF",
       "Ann,\"O\"\"Hare\",Cork\r\nAnn,\"O\"\"Neil\",Cork\r\n",
       {{"Ann", "O\"Hare", "Cork"}, {"Ann", "O\"Neil", "Cork"}},
       ""},
      {"csv.writer quoted commas, LF",
       "Ann,\"say \"\"hi\"\", bye\",\"Paris, TX\"\n",
       {{"Ann", "say \"hi\", bye", "Paris, TX"}},
       ""},
      {"csv.writer empty last field", "Ann,Lee,\nBo,,\n", {{"Ann", "Lee", ""}, {"Bo", "", ""}}, ""},
      {"backslash escapes", "\"O\\\"Hare\",\"a\\\\b\",x\n", {{"O\"Hare", "a\\b", "x"}}, ""},
      {"a blank line inside and at the end",
       "a,b,c\n\nd,e,f\n  \ng,h,i\n\n\n",
       {{"a", "b", "c"}, {"d", "e", "f"}, {"g", "h", "i"}},
       ""},
      {"text after a quote",
       "a,b,c\n\nAnn,\"O\"Hare\",x\n",
       {},
       "Cannot read the record of line 3 of " + path +
           ": field 2 starts with a double quote, and text follows its closing double quote: \"Hare\",x\"; inside "
           "double quotes write a double quote as \"\" or \\\""},
      {"a field over two lines",
       "a,b,c\nAnn,\"two\nlines\",x\n",
       {},
       "Cannot read the record of line 2 of " + path +
           ": field 2 starts with a double quote, and its closing double quote is missing (a field cannot span two "
           "lines)"},
      {"a short line",
       "a,b,c\nd,e\n",
       {},
       "Number of columns in the row doesn't match number of fields. The record of line 2 of " + path +
           " holds 2 fields, the configuration names 3 (first, last, city): \"d,e\""},
  };
  const std::string header = "Cannot read the record of line 1 of " + path + ": it is a header row, not a record (";
  const std::string headerFix = ": first, last, city). A record file holds records only: write it without a header "
                                "(pandas: to_csv(path, header=False), and index=False unless the index is a configured "
                                "field; csv.writer: leave out the header row), or delete the line";
  const std::string noRecord = "Cannot read the records of " + path + ": ";
  // Before: each of these was read without an error, the header as a record (which matched the
  // other party's header), the empty files as 0 records ("No matching records"), the Latin-1
  // bytes as spaces.
  std::vector<Row> refused = {
      {"header", "first,last,city\nAnn,Lee,Cork\n", {}, header + "it names the configured fields" + headerFix},
      {"header in other case, after blank lines",
       "\n First , LAST,\"City\"\r\nAnn,Lee,Cork\n",
       {},
       "Cannot read the record of line 2 of " + path +
           ": it is a header row, not a record (it names the configured "
           "fields" +
           headerFix},
      {"pandas index column",
       ",first,last,city\n0,Ann,Lee,Cork\n",
       {},
       header + "it names the configured fields after an index column" + headerFix},
      {"pandas index configured as a field",
       ",last,city\n0,Lee,Cork\n",
       {},
       header + "it names the configured fields, the first (first) as an unnamed index column" + headerFix},
      {"empty file", "", {}, noRecord + "it is empty; a record file holds one record per line"},
      {"byte-order mark only",
       "\xEF\xBB\xBF",
       {},
       noRecord + "its 1 line is blank; a record file holds one record per line"},
      {"blank lines only",
       "\n  \r\n\t\n",
       {},
       noRecord + "its 3 lines are all blank; a record file holds one record per line"},
      {"Latin-1 bytes",
       "Ann,Lee,Cork\nAnn,M\xfcller,Bern\n",
       {},
       "Cannot read the record of line 2 of " + path +
           ": field 2 is not UTF-8 text (byte 2 of the field): \"M\\xfcller\"; write the file as UTF-8 (Python: "
           "open(path, \"w\", encoding=\"utf-8\"))"},
  };
  // A header below the first record (files joined with their headers, or to_csv(mode="a") writing
  // one for every part) was read as a record, and matched the other party's such header.
  refused.push_back({"header below the first record",
                     "Ann,Lee,Cork\n\nFirst,Last,City\r\nBob,Ray,Kerry\n",
                     {},
                     "Cannot read the record of line 3 of " + path +
                         ": it is a header row, not a record (it names the configured fields: first, last, city; "
                         "below the first record, as files joined with their headers or to_csv(mode=\"a\") write "
                         "it). A record file holds records only: write it without a header (pandas: to_csv(path, "
                         "header=False), and index=False unless the index is a configured field; csv.writer: leave "
                         "out the header row), or delete the line"});
  // A header of the configured names in another order was read as a record (and linked with the
  // other party's such header), and every record below it took its columns for the configured ones.
  refused.push_back({"header in another order",
                     "Last,First,City\nLee,Ann,Cork\n",
                     {},
                     header + "it names the configured fields in another order: Last, First, City; the "
                              "configuration names first, last, city, and reads the columns in that order). A record "
                              "file holds records only: write it without a header (pandas: to_csv(path, "
                              "header=False), and index=False unless the index is a configured field; csv.writer: "
                              "leave out the header row), or delete the line"});
  refused.push_back({"index column, then the names in another order",
                     ",city,first,last\n0,Cork,Ann,Lee\n",
                     {},
                     header + "it names the configured fields in another order after an index column: city, first, "
                              "last; the configuration names first, last, city, and reads the columns in that "
                              "order). A record file holds records only: write it without a header (pandas: "
                              "to_csv(path, header=False), and index=False unless the index is a configured field; "
                              "csv.writer: leave out the header row), or delete the line"});
  // A NUL byte is valid UTF-8 but no text: a UTF-16 file without a byte-order mark holds one
  // beside every ASCII character, and was read as records of "a n n " that link with nothing.
  refused.push_back({"UTF-16 without a byte-order mark",
                     std::string("A\0n\0n\0,\0L\0e\0e\0,\0x\0", 18),
                     {},
                     "Cannot read the record of line 1 of " + path +
                         ": field 1 holds a NUL byte (byte 2 of the field); a record file "
                         "is UTF-8 text, and a file with a NUL byte beside every letter is UTF-16: write it as UTF-8 "
                         "(Python: open(path, \"w\", encoding=\"utf-8\"))"});
  std::vector<Row> all = rows;
  all.insert(all.end(), refused.begin(), refused.end());
  // Lines that only look like a header are records.
  all.push_back({"not a header",
                 "first,last,town\nlast,last,city\ncity,first,lastname\n",
                 {{"first", "last", "town"}, {"last", "last", "city"}, {"city", "first", "lastname"}},
                 ""});
  for (const Row& row : all) {
    SCOPED_TRACE(row.name);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << row.text;
    Preprocessor p(config);
    if (!row.error.empty()) {
      EXPECT_EQ(errorOf<std::runtime_error>([&] { p.initFromFile(path); }), row.error);
      EXPECT_EQ(p.getNumRecords(), 0);
      continue;
    }
    p.initFromFile(path);
    std::vector<Strings> raw = p.getRawRecords();
    std::vector<Strings> expected = row.records;
    std::sort(raw.begin(), raw.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(raw, expected);
  }
}

TEST_F(PreprocessorTest, BreakToShingles)
{
  const Preprocessor p(config);
  struct Row
  {
    std::string str;
    int group;
    int weight;
    int size;
    Strings shingles;
  };
  const std::vector<Row> rows = {
      {"ann-lee",
       0,
       2,
       3,
       {"2_ann_0_0", "2_nn-_0_0", "2_n-l_0_0_1", "2_-le_0_1", "2_lee_0_1", "2_eea_0_1", "2_ean_0_1"}},
      {"ab", 4, 7, 5, {"7_abab_4_0", "7_bab_4_0"}},
      {"a-b-c", 1, 1, 5, {"1_a-b-c_1_0_1_2", "1_-b-ca_1_1_2", "1_b-ca-_1_1_2", "1_-ca-b_1_2_3", "1_ca-b-_1_2_3"}},
      {"", 0, 1, 3, {}},
      // By code point: a letter is never split (before, "m\xc3" and "\xbcl" of "mül").
      {"m\u00fcl-l", 0, 1, 3, {"1_m\u00fcl_0_0", "1_\u00fcl-_0_0", "1_l-l_0_0_1", "1_-lm_0_1", "1_lm\u00fc_0_1"}},
      {"\u738b\u4f1f", 2, 3, 5, {"3_\u738b\u4f1f\u738b\u4f1f_2_0", "3_\u4f1f\u738b\u4f1f_2_0"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.str);
    Strings out = {"kept"};
    p.breakToShingles(row.str, row.group, row.weight, row.size, out);
    Strings expected = {"kept"};
    expected.insert(expected.end(), row.shingles.begin(), row.shingles.end());
    EXPECT_EQ(out, expected);
  }
  Strings out;
  EXPECT_THROW(p.breakToShingles("abc", 0, 1, 0, out), std::invalid_argument);
  EXPECT_THROW(p.breakToShingles("abc", 0, 1, -4, out), std::invalid_argument);
  EXPECT_TRUE(out.empty());
}

TEST_F(PreprocessorTest, BreakToShinglesByRule)
{
  Preprocessor p(config);
  std::istringstream in("Ann,Lee,Rome\n");
  p.initFromStream(in);
  RecordLinkageRule rule(config);
  EXPECT_TRUE(p.breakToShinglesByRule(0, rule).empty());
  rule.setField("last", RL_RULE_SIMILAR, 2, 3);
  rule.setField("first", RL_RULE_SIMILAR, 2, 3);
  rule.setField("city", RL_RULE_SIMILAR, 1, 9);
  // Group 0 joins first and last (ascending names), group 1 holds city.
  EXPECT_EQ(p.breakToShinglesByRule(0, rule),
            (Strings{"2_ann_0_0", "2_nn-_0_0", "2_n-l_0_0_1", "2_-le_0_1", "2_lee_0_1", "2_eea_0_1", "2_ean_0_1",
                     "1_romerome_1_0", "1_omerome_1_0", "1_merome_1_0", "1_erome_1_0"}));
  EXPECT_THROW(p.breakToShinglesByRule(1, rule), std::out_of_range);
  EXPECT_THROW(p.breakToShinglesByRule(-1, rule), std::out_of_range);
}

TEST_F(PreprocessorTest, ShinglesFromManyThreads)
{
  Preprocessor p(config);
  std::istringstream in(numberedLines(200));
  p.initFromStream(in);
  RecordLinkageRule rule(config);
  rule.setField("first", RL_RULE_SIMILAR, 1, 3);
  rule.setField("last", RL_RULE_SIMILAR, 1, 3);
  std::vector<Strings> parallel(200);
  orvane::OmpExceptionCapture capture;
#pragma omp parallel for schedule(static)
  for (int i = 0; i < 200; ++i)
    capture.run([&] { parallel[i] = p.breakToShinglesByRule(i, rule); });
  capture.rethrow();
  for (int i = 0; i < 200; ++i)
    ASSERT_EQ(parallel[i], p.breakToShinglesByRule(i, rule));
}

TEST(Preprocessor, Jaccard)
{
  EXPECT_DOUBLE_EQ(Preprocessor::Jaccard({"a", "b", "b"}, {"b", "c"}), 1.0 / 3.0);
  EXPECT_DOUBLE_EQ(Preprocessor::Jaccard({"a"}, {"a", "a"}), 1.0);
  EXPECT_DOUBLE_EQ(Preprocessor::Jaccard({"a"}, {}), 0.0);
  EXPECT_TRUE(std::isnan(Preprocessor::Jaccard({}, {})));

  testing::internal::CaptureStdout();
  Preprocessor::Jaccard({"a", "b"}, {"b"}, orvane::VERBOSITY_LOW);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Preprocessor::Jaccard\nshingleSetA:\n{'a', 'b'}\n\n"
                                                    "shingleSetB:\n{'b'}\n\nintersection (size= 1):\n{'b'}\n\n"
                                                    "union: (size= 2):\n{'a', 'b'}\n\n");
}
