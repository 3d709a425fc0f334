#pragma once

#include <exception>

namespace orvane {

/// HeModelAbort stops a simulated run: a simulation context with abort enabled raises its abort
/// flag when a ciphertext reaches its abort chain index, and model code that finds the flag raised
/// throws this. The profile optimiser catches it and records the layout as too deep.
class HeModelAbort : public std::exception
{
public:
  const char* what() const noexcept override { return "HeModelAbort: the simulation reached its abort chain index"; }
};

} // namespace orvane
