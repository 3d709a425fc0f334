#pragma once

#include <source_location>
#include <stdexcept>
#include <string>

namespace orvane {

/// The exception of a broken internal invariant (never of bad user input).
class assert_error : public std::runtime_error
{
public:
  /// Constructs the exception from its message.
  explicit assert_error(const std::string& msg) : std::runtime_error(msg) {}
};

/// Throws assert_error with "<file>:<line>: <function>: Assertion failed: <condition>".
/// @param condition Source text of the condition that failed.
/// @param file      Source file of the assertion.
/// @param line      Source line of the assertion.
/// @param function  Name of the enclosing function.
/// @throws assert_error always.
[[noreturn]] void always_assert_fail(const char* condition, const char* file, unsigned line, const char* function);

/// As above, followed by one blank and msg.
/// @throws assert_error always.
[[noreturn]] void always_assert_fail(const char* condition, const char* file, unsigned line, const char* function,
                                     const std::string& msg);

namespace detail {
/// assertSourceFile returns the part of a compiler file path below its last "src/" folder.
constexpr const char* assertSourceFile(const char* path)
{
  const char* res = path;
  for (const char* p = path; *p != '\0'; ++p)
    if (p[0] == 's' && p[1] == 'r' && p[2] == 'c' && p[3] == '/')
      res = p + 4;
  return res;
}
} // namespace detail

} // namespace orvane

/// always_assert checks cond in every build type; on failure it throws
/// orvane::assert_error naming the condition, our source file, line and function.
#define always_assert(cond)                                                                                            \
  do {                                                                                                                 \
    if (!(cond)) {                                                                                                     \
      const auto orvaneLoc_ = std::source_location::current();                                                         \
      ::orvane::always_assert_fail(#cond, ::orvane::detail::assertSourceFile(orvaneLoc_.file_name()),                  \
                                   orvaneLoc_.line(), __func__);                                                       \
    }                                                                                                                  \
  } while (false)

/// always_assert_msg is always_assert with a message appended to the text.
#define always_assert_msg(cond, msg)                                                                                   \
  do {                                                                                                                 \
    if (!(cond)) {                                                                                                     \
      const auto orvaneLoc_ = std::source_location::current();                                                         \
      ::orvane::always_assert_fail(#cond, ::orvane::detail::assertSourceFile(orvaneLoc_.file_name()),                  \
                                   orvaneLoc_.line(), __func__, (msg));                                                \
    }                                                                                                                  \
  } while (false)
