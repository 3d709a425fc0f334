#pragma once

// clang 14 with libstdc++ 12 has no std::source_location (it lacks the builtin that
// libstdc++ needs). The fuzz build force-includes this header, which supplies the few
// members the sources use from clang's older builtins; other compilers are unaffected.
#include <version>

#if !defined(__cpp_lib_source_location) && defined(__clang__)
#include <cstdint>

namespace std {
struct source_location
{
  static constexpr source_location current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE(),
                                           const char* function = __builtin_FUNCTION()) noexcept
  {
    source_location loc;
    loc.file = file;
    loc.lineNumber = line;
    loc.function = function;
    return loc;
  }
  constexpr const char* file_name() const noexcept { return file; }
  constexpr uint_least32_t line() const noexcept { return lineNumber; }
  constexpr uint_least32_t column() const noexcept { return 0; }
  constexpr const char* function_name() const noexcept { return function; }

private:
  const char* file = "";
  uint_least32_t lineNumber = 0;
  const char* function = "";
};
} // namespace std
#endif
