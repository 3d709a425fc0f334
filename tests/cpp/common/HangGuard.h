#pragma once

#include <chrono>
#include <cstdlib>
#include <exception>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

namespace orvane::test {

/// Runs f on a thread of its own and returns the message of the exception it throws, or
/// "<no exception>" when it returns. A call still running after the deadline hangs (a loader
/// waiting on a FIFO, or reading /dev/zero without end): the process then stops with a message
/// naming the case, so that the test run fails instead of waiting for ever. The deadline only
/// bounds a hang; it measures nothing.
template <class F>
std::string errorOfWithoutHang(const std::string& what, F f, std::chrono::seconds deadline = std::chrono::seconds(30))
{
  auto task = std::make_shared<std::packaged_task<std::string()>>([f]() -> std::string {
    try {
      f();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "<no exception>";
  });
  std::future<std::string> done = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (done.wait_for(deadline) != std::future_status::ready) {
    std::cerr << "FAILED: " << what << " did not return within " << deadline.count() << " s: it hangs" << std::endl;
    std::_Exit(1);
  }
  return done.get();
}

} // namespace orvane::test
