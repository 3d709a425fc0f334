#pragma once

#include <exception>
#include <string>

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

} // namespace orvane::test
