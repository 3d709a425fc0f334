#pragma once

#include "hebase/utils/AssertError.h"

#include <cstddef>
#include <exception>
#include <string>
#include <utility>

namespace orvane::test {

/// Runs f and returns the message of the exception of type E that it throws, or
/// "<no exception>" when it returns normally; an exception of another type passes through.
template <class E = std::exception, class F>
std::string errorOf(F&& f)
{
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "<no exception>";
}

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
