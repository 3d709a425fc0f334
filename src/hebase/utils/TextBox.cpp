/*
 * Holds text as a rectangle of equally long lines, frames it, and prints it alone or beside other
 * boxes. Both constructors hand their lines to init, which sets lines, width and height together.
 * addBorder changes all three in step, so printRow can place its columns from width and height
 * without measuring the stored lines.
 */
#include "hebase/utils/TextBox.h"

#include "hebase/utils/AssertError.h"

#include <algorithm>
#include <sstream>

namespace orvane {

TextBox::TextBox(const std::string& text)
{
  std::vector<std::string> split;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    split.push_back(line);
  init(split);
}

TextBox::TextBox(const std::vector<std::string>& lines) { init(lines); }

void TextBox::init(const std::vector<std::string>& newLines)
{
  lines = newLines;
  height = static_cast<int>(lines.size());
  // An empty list leaves this at 0, so the box becomes 0 by 0.
  std::size_t maxLen = 0;
  for (const std::string& l : lines)
    maxLen = std::max(maxLen, l.size());
  width = static_cast<int>(maxLen);
  for (std::string& l : lines)
    l.resize(maxLen, ' ');
}

void TextBox::addBorder()
{
  for (std::string& l : lines) {
    l.insert(l.begin(), '|');
    l.push_back('|');
  }
  // Width is still the inner width here, so a 3-wide box gets "+---+". Even a box of width 0 has
  // an edge of two characters, so front and back exist.
  std::string edge(width + 2, '-');
  edge.front() = '+';
  edge.back() = '+';
  lines.insert(lines.begin(), edge);
  lines.push_back(edge);
  width += 2;
  height += 2;
}

void TextBox::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  if (!title.empty())
    out << title << std::endl;
  for (const std::string& l : lines)
    out << l << std::endl;
}

void TextBox::printRow(std::ostream& out, const std::vector<std::string>& titles, const std::vector<TextBox>& boxes,
                       int spacing)
{
  always_assert_msg(titles.size() == boxes.size(), "boxes and titles do not match");
  // Padding is written as blanks, so the stream's width, fill and adjustment stay untouched.
  const std::string separator(spacing > 0 ? spacing : 0, ' ');
  for (std::size_t i = 0; i < titles.size(); ++i) {
    if (i > 0)
      out << separator;
    out << titles[i];
    // The sizes are unsigned, so the subtraction runs only when the title is shorter than its box;
    // a longer title is printed whole and moves the titles after it to the right.
    if (titles[i].size() < static_cast<std::size_t>(boxes[i].width))
      out << std::string(boxes[i].width - titles[i].size(), ' ');
  }
  out << std::endl;

  int maxHeight = 0;
  for (const TextBox& box : boxes)
    maxHeight = std::max(maxHeight, box.height);
  for (int r = 0; r < maxHeight; ++r) {
    for (std::size_t j = 0; j < boxes.size(); ++j) {
      if (j > 0)
        out << separator;
      // A shorter box is filled with blanks, so the boxes to its right stay in their columns.
      if (r < boxes[j].height)
        out << boxes[j].lines[r];
      else
        out << std::string(boxes[j].width, ' ');
    }
    out << std::endl;
  }
}

} // namespace orvane
