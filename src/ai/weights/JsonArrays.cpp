#include "ai/weights/JsonArrays.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace orvane {

void refuseJsonObject(const JsonSubtree& node, const std::string& who, const std::string& position,
                      const std::string& fix)
{
  // Array elements have empty keys; an object's members have their names.
  for (const std::string& key : node.getAllKeys())
    if (!key.empty())
      throw std::invalid_argument(who + ": " + position +
                                  " holds a JSON object where a list is expected (an object's keys give its values "
                                  "no order): " +
                                  fix);
}

} // namespace orvane
