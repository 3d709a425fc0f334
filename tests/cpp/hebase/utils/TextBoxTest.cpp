/*
 * Pins the exact text that TextBox produces when it splits and pads lines, adds a border, prints
 * itself and lays several boxes side by side. Splitting and row printing are driven by tables of
 * inputs and expected results; the other tests are single cases. Output goes to string streams and
 * is compared whole, so trailing blanks and newlines count.
 */
#include "hebase/utils/AssertError.h"
#include "hebase/utils/TextBox.h"

#include <gtest/gtest.h>

#include <iomanip>
#include <sstream>

using orvane::TextBox;

struct SplitCase
{
  const char* name;
  std::string text;
  std::vector<std::string> lines;
  int width;
};

class TextBoxSplitTest : public ::testing::TestWithParam<SplitCase>
{};

TEST_P(TextBoxSplitTest, PadsToLongestLine)
{
  const TextBox box(GetParam().text);
  EXPECT_EQ(box.getLines(), GetParam().lines);
  EXPECT_EQ(box.getWidth(), GetParam().width);
  EXPECT_EQ(box.getHeight(), static_cast<int>(GetParam().lines.size()));
}

// Lines are padded to the longest: "ab" becomes "ab " beside "cde". A final newline ends the last
// line without adding one, an inner empty line becomes blanks, and empty text has no lines at all.
INSTANTIATE_TEST_SUITE_P(TextBox, TextBoxSplitTest,
                         ::testing::Values(SplitCase{"twoLines", "ab\ncde", {"ab ", "cde"}, 3},
                                           SplitCase{"finalNewline", "ab\ncde\n", {"ab ", "cde"}, 3},
                                           SplitCase{"empty", "", {}, 0},
                                           SplitCase{"innerEmptyLine", "x\n\nyy", {"x ", "  ", "yy"}, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TextBoxTest, AddBorder)
{
  TextBox box("ab\ncde");
  box.addBorder();
  // The border adds 2 to each dimension: width 3 becomes 5 and height 2 becomes 4.
  EXPECT_EQ(box.getLines(), (std::vector<std::string>{"+---+", "|ab |", "|cde|", "+---+"}));
  EXPECT_EQ(box.getWidth(), 5);
  EXPECT_EQ(box.getHeight(), 4);

  TextBox empty("");
  empty.addBorder();
  // With no lines and width 0, only the corners of the top and bottom edges remain.
  EXPECT_EQ(empty.getLines(), (std::vector<std::string>{"++", "++"}));
  EXPECT_EQ(empty.getWidth(), 2);
  EXPECT_EQ(empty.getHeight(), 2);
}

TEST(TextBoxTest, DebugPrint)
{
  const TextBox box(std::vector<std::string>{"a", "bb"});
  std::ostringstream out;
  box.debugPrint("T", orvane::VERBOSITY_REGULAR, out);
  EXPECT_EQ(out.str(), "T\na \nbb\n");
  std::ostringstream none;
  box.debugPrint("T", orvane::VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");
  std::ostringstream untitled;
  // An empty title prints no line of its own, not even a newline.
  box.debugPrint("", orvane::VERBOSITY_LOW, untitled);
  EXPECT_EQ(untitled.str(), "a \nbb\n");
}

struct RowCase
{
  const char* name;
  std::vector<std::string> titles;
  std::vector<std::vector<std::string>> boxes;
  // Blanks between neighbouring boxes; a negative value acts like 0.
  int spacing;
  std::string expected;
};

class PrintRowTest : public ::testing::TestWithParam<RowCase>
{};

TEST_P(PrintRowTest, Prints)
{
  std::vector<TextBox> boxes;
  for (const auto& lines : GetParam().boxes)
    boxes.emplace_back(lines);
  std::ostringstream out;
  TextBox::printRow(out, GetParam().titles, boxes, GetParam().spacing);
  EXPECT_EQ(out.str(), GetParam().expected);
}

// In the first row, "A" is padded to width 3, one blank follows, and "B" is padded to width 2,
// giving "A   B ". A title wider than its box is not cut and moves only the titles after it, not
// the box lines.
INSTANTIATE_TEST_SUITE_P(
    TextBox, PrintRowTest,
    ::testing::Values(
        RowCase{"titlesAndSpacing1", {"A", "B"}, {{"abc", "def"}, {"xy", "zw"}}, 1, "A   B \nabc xy\ndef zw\n"},
        RowCase{"spacing0", {"A", "B"}, {{"abc"}, {"xy"}}, 0, "A  B \nabcxy\n"},
        RowCase{"negativeSpacing", {"A", "B"}, {{"abc"}, {"xy"}}, -2, "A  B \nabcxy\n"},
        RowCase{"nothing", {}, {}, 1, "\n"},
        RowCase{"longTitlePrintedWhole", {"LONG", "B"}, {{"ab"}, {"c"}}, 2, "LONG  B\nab  c\n"},
        // A shorter box is filled with blanks, so later boxes keep their columns.
        RowCase{"shortBoxFirst", {"", ""}, {{"1"}, {"abc", "def", "ghi"}}, 1, "     \n1 abc\n  def\n  ghi\n"},
        RowCase{"shortBoxLast", {"", ""}, {{"abc", "def", "ghi"}, {"1"}}, 1, "     \nabc 1\ndef  \nghi  \n"},
        RowCase{"emptyBoxes", {"t"}, {{}}, 1, "t\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TextBoxTest, PrintRowLeavesStreamFormattingUnchanged)
{
  std::ostringstream out;
  // Both settings differ from the defaults and from the left-aligned, blank-filled output of
  // printRow, so a setting left changed would show.
  out << std::right << std::setfill('*');
  const auto flags = out.flags();
  TextBox::printRow(out, {"A"}, {TextBox("abc")}, 1);
  EXPECT_EQ(out.flags(), flags);
  EXPECT_EQ(out.fill(), '*');
  // Padding 7 to width 3 gives "**7" only if alignment and fill are both intact.
  out << std::setw(3) << 7;
  EXPECT_EQ(out.str(), "A  \nabc\n**7");
}

TEST(TextBoxTest, PrintRowRefusesMismatchedTitles)
{
  std::ostringstream out;
  try {
    TextBox::printRow(out, {"A"}, {}, 1);
    FAIL() << "mismatch must fail";
  } catch (const orvane::assert_error& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find(": Assertion failed: titles.size() == boxes.size() boxes and titles do not match"),
              std::string::npos)
        << text;
  }
  // The sizes are checked before printing starts, so a refused call leaves the stream empty.
  EXPECT_EQ(out.str(), "");
}
