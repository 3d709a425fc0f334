// _orvane_test_models: the test model pair of the C++ AI tests (a linear scorer and its encrypted
// twin, tests/cpp/ai/TestModels.h) for the Python tests of the model bindings. Built for the tests
// only, never installed. The models have no Python classes of their own: they arrive as PlainModel
// and HeModel.
#include "TestModels.h"

#include <pybind11/pybind11.h>

#include <memory>

namespace {

namespace py = pybind11;

} // namespace

PYBIND11_MODULE(_orvane_test_models, m)
{
  // The bound base classes live in the library's module.
  py::module_::import("pyorvane");
  m.def(
      "empty_test_linear_plain",
      []() -> std::shared_ptr<orvane::PlainModel> { return std::make_shared<orvane::test::TestLinearPlain>(); },
      "Returns an uninitialised plain linear scorer; its content is one \".json\" document.");
  m.def(
      "test_linear_he_without_context",
      []() -> std::shared_ptr<orvane::HeModel> { return std::make_shared<orvane::test::TestLinearHe>(); },
      "Returns the encrypted twin bound to no context.");
}
