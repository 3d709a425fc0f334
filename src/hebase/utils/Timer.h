#pragma once

#include <chrono>
#include <cstdint>

namespace orvane {

/// Timer is a stopwatch that measures its own lifetime in microseconds and can
/// write each measure into a variable of its caller.
class Timer
{
public:
  /// Starts the clock; no variable is bound.
  Timer();

  /// Starts the clock and binds res, which receives every measured duration.
  /// @param res Variable that holds the last measure (it does not accumulate).
  explicit Timer(int64_t& res);

  /// Measures as stop() does.
  ~Timer();

  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  /// Measures now minus start in whole microseconds, keeps it and writes it
  /// into the bound variable, replacing its value.
  void stop();

  /// Returns the last measured duration in microseconds.
  int64_t getDuration() const { return duration; }

private:
  int64_t duration = 0;
  std::chrono::steady_clock::time_point start;
  int64_t* result = nullptr;
};

} // namespace orvane
