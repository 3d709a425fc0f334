#pragma once

#include <exception>
#include <new>

namespace orvane {

/// Tells whether the exception nested in e is a std::bad_alloc: a save reports running out of
/// memory as a failed save with the allocation's failure nested in it.
inline bool nestsBadAlloc(const std::nested_exception& e)
{
  if (e.nested_ptr() == nullptr)
    return false;
  try {
    e.rethrow_nested();
  } catch (const std::bad_alloc&) {
    return true;
  } catch (...) {}
  return false;
}

} // namespace orvane
