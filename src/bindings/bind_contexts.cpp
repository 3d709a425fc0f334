// Python bindings of the concrete context types.
#include "bindings/BindingUtils.h"
#include "bindings/Bindings.h"
#include "hebase/mockup/DebugContext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/mockup/TrackingContext.h"
#include "hebase/seal/SealCkksContext.h"

#include <memory>
#include <sstream>

namespace orvane::bindings {

// Makes four kinds of context available to Python: one backed by SEAL, one that gathers
// statistics, a mockup built on the latter, and one that runs two contexts side by side and
// compares them. The order of registration matters: HeContext must come before all of them and
// TrackingContext before MockupContext, because pybind11 looks up a base class at registration.
// The SEAL and mockup contexts are made in two steps, an empty constructor and then init with a
// requirement.
void bindSealCkksContext(py::module_& m)
{
  // The order of calls is: construct, choose the scaling mode, init, and after that ask for
  // scales. The mode is fixed by init, which is why it has a setter of its own instead of being
  // read later.
  py::class_<SealCkksContext, HeContext, std::shared_ptr<SealCkksContext>>(
      m, "SealCkksContext", "An implementation of HeContext using the SEAL CKKS backend.")
      .def(py::init<>(), "An uninitialised context (security level 128, accurate scaling on); init sets it up.")
      .def("init", &SealCkksContext::init, py::arg("req"), R"doc(
        Initializes this SealCkksContext according the given requirement.

        :param req: The required configuration parameters (e.g. security level,
                    number of slots).
        :type req: HeConfigRequirement
        :raises RuntimeError: if the requirement cannot be fulfilled.
        )doc")
      .def("set_use_accurate_scaling", &SealCkksContext::setUseAccurateScaling, py::arg("use_accurate_scaling"),
           R"doc(
        Sets whether to enable the accurate scaling mode or not (default:
        enabled). Cannot be called after the context is initialized.

        :param use_accurate_scaling: Whether to enable accurate scaling.
        :type use_accurate_scaling: bool
        )doc")
      .def("get_use_accurate_scaling", &SealCkksContext::getUseAccurateScaling, R"doc(
        Returns whether accurate scaling mode is enabled or not.
        )doc")
      .def("get_accurate_scale", &SealCkksContext::getAccurateScale, intArg("chain_index"), R"doc(
        Returns the accurate scale to be used for a given chain index. Only
        supported when accurate scaling mode is enabled. Cannot be called before
        the context is initialized.

        :param chain_index: The chain index.
        :type chain_index: int
        :rtype: float
        )doc");
}

void bindTrackingContext(py::module_& m)
{
  // No constructor is bound, so Python cannot create this type directly. It meets these methods on
  // a MockupContext, which inherits them, or on an object that C++ returns.
  py::class_<TrackingContext, HeContext, std::shared_ptr<TrackingContext>>(m, "TrackingContext")
      .def(
          "get_stats_and_clear",
          [](const TrackingContext& he) {
            // The C++ method writes to a stream; collecting the text in a local one lets Python
            // receive it as a str and decide where it goes.
            std::ostringstream out;
            // Reporting and clearing happen in one call, so keep the returned text: a second call
            // covers just what ran since this one. The method can be called on a const context, so
            // const does not mean here that the statistics stay unchanged.
            he.printStatsAndClear(out);
            return std::move(out).str();
          },
          R"doc(
        Returns an overview of current statistics, and clears stats.

        :rtype: str
        )doc")
      .def("start_operation_count_track", &TrackingContext::startOperationCountTrack, R"doc(
        Start the CPU time tracking from 0

        :raises RuntimeError: if the context is not initialized.
        )doc");
}

void bindMockupContext(py::module_& m)
{
  // Deriving from TrackingContext gives mockup objects get_stats_and_clear and
  // start_operation_count_track without binding them again.
  py::class_<MockupContext, TrackingContext, std::shared_ptr<MockupContext>>(m, "MockupContext")
      .def(py::init<>(), "An uninitialised mockup context; init sets it up with an insecure requirement.")
      .def("init", &MockupContext::init, py::arg("req"), R"doc(
        Initializes this MockupContext according the given requirement.

        :param req: The required configuration parameters.
        :type req: HeConfigRequirement
        :raises RuntimeError: if the requirement cannot be fulfilled or the context
                              is already initialized.
        )doc");
}

void bindDebugContext(py::module_& m)
{
  // The threshold given at construction can be changed later through diff_threshold. With 1e-5,
  // results 1.0 and 1.000005 agree, since they differ by 5e-6, while 1.0 and 1.00002 do not.
  py::class_<DebugContext, HeContext, std::shared_ptr<DebugContext>>(m, "DebugContext")
      .def_property("diff_threshold", &DebugContext::getDiffThreshold, &DebugContext::setDiffThreshold,
                    "The largest difference between the two contexts' results that counts as agreement.")
      .def(py::init([](HeContext& he1, HeContext& he2, double diffThreshold) {
             // The last argument is fixed to false and has no Python counterpart. make_shared
             // matches the holder type declared for the class, so pybind11 takes over this very
             // pointer.
             return std::make_shared<DebugContext>(he1, he2, diffThreshold, false);
           }),
           py::arg("he1"), py::arg("he2"), py::arg("diff_threshold") = 1e-5, R"doc(
        A constructor from two HeContexts, constructs a DebugContext which
        operates by activating the two given contexts and comparing the
        results.

        :param he1: The first context.
        :type he1: HeContext
        :param he2: The second context.
        :type he2: HeContext
        :param diff_threshold: The largest difference allowed when the results
                               are compared (default 1e-5).
        :type diff_threshold: float
        )doc")
      .def("init", &DebugContext::init, py::arg("req"), R"doc(
        Initializes this DebugContext according the given requirement.

        :param req: The required configuration parameters.
        :type req: HeConfigRequirement
        :raises RuntimeError: if the requirement cannot be fulfilled or the context
                              is already initialized.
        )doc");
}

} // namespace orvane::bindings
