/*
 * Routes toString and the stream operator through the virtual debugPrint with an empty title, so a
 * class that overrides debugPrint changes their output as well.
 */
#include "hebase/utils/Printable.h"

#include <sstream>

namespace orvane {

void Printable::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  out << "Object (detailed printing not implemented yet)";
}

std::string Printable::toString(Verbosity verbosity) const
{
  std::ostringstream out;
  debugPrint("", verbosity, out);
  return out.str();
}

std::ostream& operator<<(std::ostream& out, const Printable& p)
{
  p.debugPrint("", VERBOSITY_REGULAR, out);
  return out;
}

} // namespace orvane
