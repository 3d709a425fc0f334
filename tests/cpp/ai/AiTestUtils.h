#pragma once

#include "hebase/HeContext.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace orvane::test {

/// Returns an uninitialised clone of the context type registered under name, as a context option.
inline std::shared_ptr<const HeContext> contextOption(const std::string& name)
{
  return HeContext::getRegisteredHeContext(name);
}

/// Returns the bytes as lower-case hexadecimal, two digits per byte.
inline std::string hexOf(const std::string& bytes)
{
  std::string res;
  char digits[3];
  for (unsigned char c : bytes) {
    std::snprintf(digits, sizeof(digits), "%02x", c);
    res += digits;
  }
  return res;
}

/// Returns the lines of a text, without their line breaks.
inline std::vector<std::string> linesOf(const std::string& text)
{
  std::vector<std::string> res;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      res.push_back(text.substr(start));
      break;
    }
    res.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return res;
}

} // namespace orvane::test
