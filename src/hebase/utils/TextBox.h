#pragma once

#include "hebase/utils/Printable.h"

#include <iostream>
#include <string>
#include <vector>

namespace orvane {

/// TextBox holds a block of text as a rectangle of equally long lines, can
/// surround it with a border, and prints several boxes side by side.
/// Lengths are counted in bytes.
class TextBox : public Printable
{
public:
  /// Splits text into lines at each newline (a final newline adds no empty line).
  explicit TextBox(const std::string& text);

  /// Takes the given lines.
  explicit TextBox(const std::vector<std::string>& lines);

  ~TextBox() override = default;

  /// Stores the lines and pads each with blanks to the longest one.
  void init(const std::vector<std::string>& lines);

  /// Surrounds the box with "|" on each side and "+---+" lines above and below.
  void addBorder();

  /// Prints the title (when not empty) and every line, each followed by an end of line.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// Prints a row of titles, then the boxes side by side, separated by spacing blanks.
  /// A title is left-aligned in a field as wide as its box; a box with fewer lines
  /// than the tallest is filled with blanks. The stream's formatting is left unchanged.
  /// @param titles  One title per box, or none.
  /// @param spacing Blanks between boxes (none when <= 0).
  /// @throws assert_error "titles.size() == boxes.size()" when the counts differ.
  static void printRow(std::ostream& out, const std::vector<std::string>& titles, const std::vector<TextBox>& boxes,
                       int spacing);

  const std::vector<std::string>& getLines() const { return lines; }
  int getWidth() const { return width; }
  int getHeight() const { return height; }

private:
  std::vector<std::string> lines;
  int width = 0;
  int height = 0;
};

} // namespace orvane
