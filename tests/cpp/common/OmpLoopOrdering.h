#pragma once

// ompParallelFor runs an OpenMP parallel loop in a way ThreadSanitizer can check. libgomp is not
// instrumented, so the ordering that the start and the end of a parallel loop give is made
// visible through annotations (and nothing more: iterations stay unordered among themselves).
// The loop reaches its body through a static pointer and has a constant trip count, so no
// iteration reads the frame of the caller that the fork itself passes to the threads.

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define ORVANE_TEST_RELEASE(token) __tsan_release(token)
#define ORVANE_TEST_ACQUIRE(token) __tsan_acquire(token)
#else
#define ORVANE_TEST_RELEASE(token) ((void)(token))
#define ORVANE_TEST_ACQUIRE(token) ((void)(token))
#endif

namespace orvane::test {

/// Calls body(i) for i = 0 .. COUNT - 1 from the threads of an OpenMP parallel loop; one loop at a
/// time per Body type.
template <int COUNT, typename Body>
void ompParallelFor(Body& body)
{
  static Body* current = nullptr;
  static char joined = 0;
  current = &body;
  ORVANE_TEST_RELEASE(&current);
#pragma omp parallel for
  for (int i = 0; i < COUNT; ++i) {
    ORVANE_TEST_ACQUIRE(&current);
    (*current)(i);
    ORVANE_TEST_RELEASE(&joined);
  }
  ORVANE_TEST_ACQUIRE(&joined);
  current = nullptr;
}

} // namespace orvane::test
