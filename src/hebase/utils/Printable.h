#pragma once

#include <iostream>
#include <string>

namespace orvane {

/// Verbosity is the level of detail of a print.
enum Verbosity : unsigned int
{
  VERBOSITY_NONE = 0,
  VERBOSITY_LOW = 1,
  VERBOSITY_REGULAR = 2,
  VERBOSITY_DETAILED = 3,
  VERBOSITY_EXTRA_DETAILED = 4,
};

/// Printable is an object that describes itself for debugging.
class Printable
{
public:
  virtual ~Printable() = default;

  /// Prints a description of the object under a title.
  /// The default prints "Object (detailed printing not implemented yet)".
  /// @param title     Title printed before the description (may be empty).
  /// @param verbosity Level of detail.
  /// @param out       Stream to print to.
  virtual void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                          std::ostream& out = std::cout) const;

  /// Returns the text debugPrint writes with an empty title.
  /// @param verbosity Level of detail.
  std::string toString(Verbosity verbosity = VERBOSITY_REGULAR) const;
};

/// Prints p with debugPrint, an empty title and VERBOSITY_REGULAR.
std::ostream& operator<<(std::ostream& out, const Printable& p);

} // namespace orvane
