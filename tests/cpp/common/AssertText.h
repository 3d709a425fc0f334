#pragma once

#include "common/ErrorText.h"
#include "hebase/utils/AssertError.h"

#include <cstddef>
#include <string>
#include <utility>

namespace orvane::test {

/// Returns the condition text of the assertion that f fails (the part after "Assertion failed: "),
/// or the message of another assert_error, or "<no exception>"; another exception passes through.
template <class F>
std::string assertConditionOf(F&& f)
{
  const std::string msg = errorOf<assert_error>(std::forward<F>(f));
  const std::string marker = "Assertion failed: ";
  const std::size_t pos = msg.find(marker);
  return pos == std::string::npos ? msg : msg.substr(pos + marker.size());
}

} // namespace orvane::test
