#include "hebase/utils/CallName.h"

#include <cctype>

namespace orvane {

std::string CallName::of(std::string_view operation)
{
  const std::size_t scope = operation.find("::");
  if (scope == std::string_view::npos)
    return std::string(operation);
  std::string res(operation.substr(0, scope));
  res += '.';
  std::size_t i = scope + 2;
  // The member name: an upper-case letter starts a new word, a run of them one word
  // ("clearLastNSlots" is "clear_last_n_slots").
  for (; i < operation.size() && std::isalnum(static_cast<unsigned char>(operation[i])) != 0; ++i) {
    const char c = operation[i];
    if (std::isupper(static_cast<unsigned char>(c)) == 0) {
      res += c;
      continue;
    }
    const char prev = operation[i - 1];
    const bool nextLower = i + 1 < operation.size() && std::islower(static_cast<unsigned char>(operation[i + 1])) != 0;
    if (i > scope + 2 && (std::isupper(static_cast<unsigned char>(prev)) == 0 || nextLower))
      res += '_';
    res += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  res += operation.substr(i);
  return res;
}

} // namespace orvane
