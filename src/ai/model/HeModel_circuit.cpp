// The circuit path of the HE model: recording the model once as a circuit and replaying it per
// prediction. Recording, scheduling and the runner are not wired yet: a profile that asks for
// circuit optimisation is refused at initialisation, and a loaded model that carries a circuit at
// load.

#include "ai/model/HeModel.h"

#include "math/tile/CTileTensor.h"

#include <exception>
#include <stdexcept>
#include <string>

namespace orvane {

namespace {

[[noreturn]] void throwCircuitUnavailable(const std::string& operation)
{
  throw std::runtime_error("HeModel::" + operation + " - circuit optimization is not available yet");
}

} // namespace

void HeModel::runCircuitStep(const std::string& verb, const std::function<void()>& step) const
{
  const std::string prefix = verb + getClassNameImpl() + " with circuit optimization failed";
  try {
    step();
  } catch (const std::exception& e) {
    std::throw_with_nested(std::runtime_error(prefix + ": " + e.what()));
  } catch (...) {
    throw std::runtime_error(prefix + ": unknown exception");
  }
}

void HeModel::initCircuit(const PlainModel& plain, const Tensors& inputs) { throwCircuitUnavailable("initCircuit"); }

void HeModel::initCircuitRunner() { throwCircuitUnavailable("initCircuitRunner"); }

std::shared_ptr<CTileTensor> HeModel::runCircuit(const std::shared_ptr<const CTileTensor>& input) const
{
  throwCircuitUnavailable("runCircuit");
}

} // namespace orvane
