#pragma once

namespace orvane {

/// LoopIterationObserver is told where the iterations of a parallel tile loop begin and end. A
/// simulation runs those loops on one thread and measures what one iteration holds at its peak,
/// which every further thread of a real run holds again at the same time. One observer at most is
/// installed on a thread (Scope); while it is, the loops it observes run on that thread.
class LoopIterationObserver
{
public:
  virtual ~LoopIterationObserver() = default;

  /// Called on the observing thread before an iteration (of any loop, nested ones included) of a
  /// loop of loopIterations iterations: a run of T threads holds min(loopIterations, T) at once.
  virtual void iterationBegins(int loopIterations) = 0;
  /// Called on the observing thread after an iteration, also when it threw.
  virtual void iterationEnds() = 0;
  /// Called on the observing thread when a parallel loop that marks no iterations is about to run
  /// (MemoryUtils::requireRunThreads): its iterations may run on further threads unseen, on
  /// min(loopIterations, T) of a run of T threads; loopIterations is -1 when the loop does not say,
  /// and may then keep every thread busy.
  virtual void unmarkedLoopBegins(int /*loopIterations*/) {}

  /// Returns the observer installed on the calling thread, or null.
  static LoopIterationObserver* current() { return installed; }

  /// Installs an observer on the calling thread for the scope's life (the previous one after).
  class Scope
  {
  public:
    explicit Scope(LoopIterationObserver& observer) : previous(installed) { installed = &observer; }
    ~Scope() { installed = previous; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

  private:
    LoopIterationObserver* previous;
  };

  /// Marks one iteration of a loop of loopIterations iterations: begins on construction, ends on
  /// destruction.
  class Iteration
  {
  public:
    Iteration(LoopIterationObserver& observerVal, int loopIterations) : observer(observerVal)
    {
      observer.iterationBegins(loopIterations);
    }
    ~Iteration() { observer.iterationEnds(); }
    Iteration(const Iteration&) = delete;
    Iteration& operator=(const Iteration&) = delete;

  private:
    LoopIterationObserver& observer;
  };

private:
  static inline thread_local LoopIterationObserver* installed = nullptr;
};

} // namespace orvane
