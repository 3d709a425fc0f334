#pragma once

#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

namespace orvane {

/// Runs step; a standard exception escaping it becomes std::runtime_error "<prefix>: <its
/// message>" with the exception nested, any other "<prefix>: unknown exception"; std::bad_alloc
/// passes unchanged (the caller sees an out-of-memory error as such).
template <class F>
void runWithNestedFailure(const std::string& prefix, F&& step)
{
  try {
    std::forward<F>(step)();
  } catch (const std::bad_alloc&) {
    // Running out of memory is no failure of the step: it reaches the caller as it is.
    throw;
  } catch (const std::exception& e) {
    std::throw_with_nested(std::runtime_error(prefix + ": " + e.what()));
  } catch (...) {
    throw std::runtime_error(prefix + ": unknown exception");
  }
}

} // namespace orvane
