#pragma once

#include <new>
#include <string>
#include <utility>

namespace orvane {

/// MemoryRefusal is the refusal of work that this process's memory (its limits, its cgroup, the
/// machine's available memory) cannot hold: out of memory (a std::bad_alloc, MemoryError in
/// Python) before any allocation fails, with a message that names what would not fit and the fix.
class MemoryRefusal : public std::bad_alloc
{
public:
  explicit MemoryRefusal(std::string text) : message(std::move(text)) {}
  const char* what() const noexcept override { return message.c_str(); }

private:
  std::string message;
};

} // namespace orvane
