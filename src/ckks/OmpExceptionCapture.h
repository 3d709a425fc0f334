#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

namespace orvane::ckks {

// OmpExceptionCapture keeps the first exception thrown by the iterations of an
// OpenMP loop, so that none escapes the parallel region; the caller rethrows it
// after the loop and commits results only when nothing failed.
//
//   OmpExceptionCapture capture;
//   #pragma omp parallel for
//   for (int i = 0; i < n; ++i) capture.run([&] { work(i); });
//   capture.rethrow();
class OmpExceptionCapture
{
public:
  /// Runs f, capturing its exception; skips f once an earlier iteration failed.
  template <typename F>
  void run(F&& f) noexcept
  {
    if (failed_.load(std::memory_order_relaxed)) {
      return;
    }
    try {
      std::forward<F>(f)();
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!first_) {
        first_ = std::current_exception();
      }
      failed_.store(true, std::memory_order_relaxed);
    }
  }

  /// Returns whether an iteration has failed.
  bool failed() const noexcept { return failed_.load(std::memory_order_relaxed); }

  /// Rethrows the first captured exception, if any, and clears it.
  void rethrow()
  {
    if (first_) {
      std::exception_ptr e = std::exchange(first_, nullptr);
      failed_.store(false, std::memory_order_relaxed);
      std::rethrow_exception(e);
    }
  }

private:
  std::exception_ptr first_;
  std::mutex mutex_;
  std::atomic<bool> failed_{false};
};

} // namespace orvane::ckks
