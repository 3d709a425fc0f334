/*
 * Turns a failed assertion into a thrown assert_error: both overloads take their text from one
 * local formatter, so location and condition read alike, and the longer one only adds a blank and
 * its message at the end.
 */
#include "hebase/utils/AssertError.h"

#include <sstream>

namespace orvane {

namespace {
std::string assertText(const char* condition, const char* file, unsigned line, const char* function)
{
  std::ostringstream msg;
  msg << file << ":" << line << ": " << function << ": Assertion failed: " << condition;
  return msg.str();
}
} // namespace

void always_assert_fail(const char* condition, const char* file, unsigned line, const char* function)
{
  throw assert_error(assertText(condition, file, line, function));
}

void always_assert_fail(const char* condition, const char* file, unsigned line, const char* function,
                        const std::string& msg)
{
  throw assert_error(assertText(condition, file, line, function) + " " + msg);
}

} // namespace orvane
