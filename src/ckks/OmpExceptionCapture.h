#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

namespace orvane::ckks {

/// OmpExceptionCapture keeps exceptions from escaping an OpenMP region: it runs each
/// iteration's body, keeps the first exception thrown in any thread, skips the bodies
/// of later iterations once one failed, and rethrows after the region. It is the one
/// copy of the project: outside the engine it is reached as orvane::OmpExceptionCapture
/// through hebase/utils/OmpExceptionCapture.h.
///
///   OmpExceptionCapture cap;
///   #pragma omp parallel for
///   for (int i = 0; i < n; ++i)
///     cap.run([&] { tmp[i] = compute(i); });
///   cap.rethrow();          // throws the first captured exception, if any
///   commit(tmp);            // reached only when every iteration succeeded
class OmpExceptionCapture
{
public:
  /// Runs f unless an exception was already captured; captures what f throws.
  template <class F>
  void run(F&& f) noexcept
  {
    if (failed_.load(std::memory_order_relaxed)) {
      return;
    }
    try {
      std::forward<F>(f)();
    } catch (...) {
      capture(std::current_exception());
    }
  }

  /// Keeps e when it is the first exception captured.
  void capture(std::exception_ptr e) noexcept
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!first_) {
      first_ = std::move(e);
    }
    failed_.store(true, std::memory_order_relaxed);
  }

  /// Returns true when an exception was captured.
  bool hasException() const noexcept { return failed_.load(std::memory_order_relaxed); }

  /// Rethrows the first captured exception (and forgets it); does nothing otherwise.
  /// Call it after the parallel region, outside any OpenMP construct.
  void rethrow()
  {
    std::exception_ptr e;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      std::swap(e, first_);
      failed_.store(false, std::memory_order_relaxed);
    }
    if (e) {
      std::rethrow_exception(e);
    }
  }

private:
  std::mutex mutex_;
  std::exception_ptr first_;
  std::atomic<bool> failed_{false};
};

} // namespace orvane::ckks
