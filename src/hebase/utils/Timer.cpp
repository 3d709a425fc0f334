/*
 * Measures steady-clock time from construction, unaffected by changes of the system time; the
 * destructor measures once more, so a bound variable must outlive its timer.
 */
#include "hebase/utils/Timer.h"

namespace orvane {

Timer::Timer() : start(std::chrono::steady_clock::now()) {}

Timer::Timer(int64_t& res) : start(std::chrono::steady_clock::now()), result(&res) {}

Timer::~Timer() { stop(); }

void Timer::stop()
{
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Integer division drops the fraction: 1999 ns become 1 microsecond.
  duration = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1000;
  if (result != nullptr)
    *result = duration;
}

} // namespace orvane
