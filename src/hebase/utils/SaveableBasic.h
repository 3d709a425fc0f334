#pragma once

#include "hebase/utils/Printable.h"

#include <ios>
#include <istream>
#include <ostream>

namespace orvane {

/// SaveableBasic is an object with a plain binary form and no header, used for
/// records embedded in the body of a Saveable.
class SaveableBasic : public Printable
{
public:
  ~SaveableBasic() override = default;

  /// Writes the object; returns the number of bytes written.
  /// @param stream Stream to write to.
  virtual std::streamoff save(std::ostream& stream) const = 0;

  /// Reads the object; returns the number of bytes read.
  /// @param stream Stream to read from.
  virtual std::streamoff load(std::istream& stream) = 0;
};

} // namespace orvane
