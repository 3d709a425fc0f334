#pragma once

#include "hebase/utils/OrvaneTimer.h"

#include <string_view>

namespace orvane {

/// TimerSection enters a timing section with OrvaneTimer::push for its lifetime and
/// leaves it with OrvaneTimer::pop, also when the enclosed operation throws. An empty
/// name enters no section.
class TimerSection
{
public:
  explicit TimerSection(std::string_view name) : entered(!name.empty())
  {
    if (entered)
      OrvaneTimer::push(name);
  }
  ~TimerSection()
  {
    if (!entered)
      return;
    try {
      OrvaneTimer::pop();
    } catch (...) {
      // Popping a section pushed by this object cannot reach the root.
    }
  }
  TimerSection(const TimerSection&) = delete;
  TimerSection& operator=(const TimerSection&) = delete;

private:
  bool entered;
};

} // namespace orvane
