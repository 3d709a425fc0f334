// Python binding of the configuration requirement of an HE context.
#include "bindings/BindingUtils.h"
#include "bindings/Bindings.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/LoadLimits.h"

#include <memory>
#include <stdexcept>
#include <string>

namespace orvane::bindings {
namespace {

// The four counts of a requirement as its constructors take them, each refused as a bool or a float.
struct RequirementCounts
{
  // The constructor and the insecure factory both receive these fields by position, in this order.
  // All four are int, so swapping two of them would still compile and silently give a requirement
  // with, say, the two precisions exchanged.
  int numSlots;
  int depth;
  int fractional;
  int integer;
};

// Converts the Python objects carried by CountArg here and not during pybind11's argument
// matching, so that an error can name both the caller, given in who, and the argument. A failed
// match in pybind11 would only report incompatible arguments for the whole call.
RequirementCounts requirementCounts(const std::string& who, const CountArg& slots, const CountArg& depth,
                                    const CountArg& fractional, const CountArg& integer)
{
  RequirementCounts c{};
  // The conversions run in argument order and the first one that throws ends the call, so of two
  // bad arguments the earlier is reported. Slots and depth pass a further number, 1 and 0, equal
  // to the low ends that insecure checks; the precisions pass none, since -1 marks them as unset.
  c.numSlots = countOf<int>(who, "num_slots", slots.object, 1);
  c.depth = countOf<int>(who, "multiplication_depth", depth.object, 0);
  c.fractional = countOf<int>(who, "fractional_part_precision", fractional.object);
  c.integer = countOf<int>(who, "integer_part_precision", integer.object);
  return c;
}

} // namespace

void bindHeConfigRequirement(py::module_& m)
{
  // The class object is kept in a variable because defIntField takes it as an argument. pybind11
  // refuses a class whose base is unknown, so Printable has to be registered before this runs. The
  // shared_ptr holder lets C++ code share ownership of a requirement with Python.
  py::class_<HeConfigRequirement, Printable, std::shared_ptr<HeConfigRequirement>> cls(m, "HeConfigRequirement", R"doc(
        A class used to build an HE context with given requirements, such as
        the number of slots, the multiplication depth, the precision of the
        fractional and integer parts and the security level.

        fractional_part_precision sets the encoding scale (2 to that power), not the
        accuracy of the results: noise from encryption and from every multiplication
        takes bits away. Measured on "SEAL_CKKS" at 128-bit security with values in
        [-1, 1] (bench/precision_table.py; bits kept = -log2 of the largest error):
        8192 slots, depth 3, 40 bits keeps about 25.8 bits fresh and 23.3 after three
        squarings; 16384 slots, depth 10, 30 bits keeps 14.6 fresh and 6.7 after ten.
        Ask for about 15 to 20 bits more than the results need.

        Most of a context's memory is its rotation keys (about 1,700 MiB of 1,800 MiB for
        16384 slots at depth 10 with the default rotations): set public_functions.rotate
        to CUSTOM_ROTATIONS with the needed steps, or NO_ROTATIONS, to make fewer.
        )doc");
  cls.def(py::init([](const CountArg& slots, const CountArg& depth, const CountArg& fractional, const CountArg& integer,
                      const CountArg& security) {
            const RequirementCounts c = requirementCounts("HeConfigRequirement", slots, depth, fractional, integer);
            // Converted apart from the other four because insecure has no such argument. It comes
            // last, so a bad count among the four is reported before a bad security level.
            const int securityLevel = countOf<int>("HeConfigRequirement", "security_level", security.object);
            return HeConfigRequirement(c.numSlots, c.depth, c.fractional, c.integer, securityLevel);
          }),
          py::arg("num_slots"), py::arg("multiplication_depth"), py::arg("fractional_part_precision"),
          py::arg("integer_part_precision"), py::arg("security_level") = 128, R"doc(
        Constructs a requirement.

        :param num_slots: The required number of slots in a ciphertext or plaintext.
        :type num_slots: int
        :param multiplication_depth: The required multiplication depth.
        :type multiplication_depth: int
        :param fractional_part_precision: The bits of the encoding scale (2 to that power);
            results keep fewer bits than this (see the class documentation).
        :type fractional_part_precision: int
        :param integer_part_precision: The required precision of the integer part, in bits.
        :type integer_part_precision: int
        :param security_level: The required security level, at least 128 (default 128).
        :type security_level: int
        :raises ValueError: "HeConfigRequirement: security level <n> is not allowed: use 128, 192
            or 256, or HeConfigRequirement.insecure ..." if security_level is below 128;
            "HeConfigRequirement: the number of slots <n> is outside [1, 1048576] (or -1 for
            unset)" and the like for the depth and the precisions (0 to 10000).
        :raises TypeError: for a bool or a float given for a count, naming it.
        )doc");
  cls.def_static(
      "insecure",
      [](const CountArg& slots, const CountArg& depth, const CountArg& fractional, const CountArg& integer) {
        const std::string who = "HeConfigRequirement.insecure";
        const RequirementCounts c = requirementCounts(who, slots, depth, fractional, integer);
        // An insecure requirement still names a ring and a depth that a context can be built on;
        // the precisions may stay unset (-1) and are checked when a context is created.
        const auto refuseOutside = [&who](const char* name, int value, int lo, int hi) {
          // Both ends are allowed values. With num_slots 2000000 the message reads
          // "HeConfigRequirement.insecure: num_slots is 2000000; give an int of 1 to 1048576";
          // pybind11 raises it in Python as a ValueError.
          if (value < lo || value > hi)
            throw py::value_error(who + ": " + name + " is " + std::to_string(value) + "; give an int of " +
                                  std::to_string(lo) + " to " + std::to_string(hi));
        };
        // The low end of 1 also refuses -1, so the slot count cannot be left unset here, unlike
        // the precisions.
        refuseOutside("num_slots", c.numSlots, 1, load_limits::MAX_NUM_SLOTS);
        // Depth 0 is accepted and asks for a context without multiplications; 10000 is the last
        // value that passes.
        refuseOutside("multiplication_depth", c.depth, 0, load_limits::MAX_CHAIN_INDEX);
        return HeConfigRequirement::insecure(c.numSlots, c.depth, c.fractional, c.integer);
      },
      py::arg("num_slots"), py::arg("multiplication_depth"), py::arg("fractional_part_precision") = -1,
      py::arg("integer_part_precision") = -1, R"doc(
        Returns a requirement with an insecure configuration (security level 0),
        for tests and experiments.

        :param num_slots: The required number of slots.
        :type num_slots: int
        :param multiplication_depth: The required multiplication depth.
        :type multiplication_depth: int
        :param fractional_part_precision: The required fractional part precision (-1: unset).
        :type fractional_part_precision: int
        :param integer_part_precision: The required integer part precision (-1: unset).
        :type integer_part_precision: int
        :rtype: HeConfigRequirement
        :raises ValueError: "HeConfigRequirement.insecure: num_slots is <n>; give an int of 1 to
            1048576" and the like for the depth (0 to 10000).
        )doc");
  // The integer fields are bound through defIntField by member pointer, whereas the flags further
  // down use pybind11's plain def_readwrite. Assigning one later does not run the constructor
  // lambda or its conversions again.
  defIntField(cls, "num_slots", &HeConfigRequirement::numSlots, "The required number of slots.");
  defIntField(cls, "multiplication_depth", &HeConfigRequirement::multiplicationDepth,
              "The required multiplication depth.");
  defIntField(cls, "fractional_part_precision", &HeConfigRequirement::fractionalPartPrecision,
              "The required fractional part precision: the bits of the encoding scale "
              "(2 to that power), not the accuracy of results, which keep fewer bits.");
  defIntField(cls, "integer_part_precision", &HeConfigRequirement::integerPartPrecision,
              "The required integer part precision.");
  defIntField(cls, "security_level", &HeConfigRequirement::securityLevel, "The required security level.");
  cls.def_readwrite("bootstrappable", &HeConfigRequirement::bootstrappable, R"doc(
        Whether ciphertexts of the context will be bootstrappable. When true, the
        context builds a bootstrap evaluator when it initializes, which lengthens
        the initialization.
        )doc");
  // A plain store: the assignment does not compare this flag with bootstrappable, so Python code
  // may set the two in either order.
  cls.def_readwrite("automatic_bootstrapping", &HeConfigRequirement::automaticBootstrapping, R"doc(
        Whether bootstrapping is applied automatically, as late as possible, before
        a chain-index consuming operation would fail. May be true only for a
        context that supports bootstrapping.
        )doc");
  // def_readwrite hands out a reference into the requirement and keeps the requirement alive with
  // it, so req.public_functions.rotate = ... changes the requirement itself. Assigning a whole
  // object to the attribute copies it in, and later edits of that object have no effect here.
  cls.def_readwrite("public_functions", &HeConfigRequirement::publicFunctions, R"doc(
        Which functionalities the public keys of the context support. The default
        rotation set (a key per power-of-two step in both directions) takes most of a
        context's memory; CUSTOM_ROTATIONS with set_rotation_steps, or NO_ROTATIONS,
        makes fewer keys. The detailed printout of a context
        (to_string(VERBOSITY_DETAILED)) ends with the memory its keys take.
        )doc");
  cls.def(
      "set_multi_party_config",
      [](HeConfigRequirement& req, const MultiPartyConfig& config) { req.setMultiPartyConfig(config); },
      py::arg("mp_config"), R"doc(
        Sets the optional multi-party configuration (a copy of the given one).

        :param mp_config: The multi-party configuration.
        :type mp_config: MultiPartyConfig
        )doc");
  cls.def(
      "get_multi_party_config",
      [](const HeConfigRequirement& req) {
        // The configuration is optional, so its presence is tested before it is read. pybind11
        // turns the std::runtime_error into a Python RuntimeError with this text.
        if (!req.multiPartyConfig.has_value())
          throw std::runtime_error("This HeConfigRequirement does not have multi-party configuration.");
        // The lambda names no return type, so the deduced type drops any reference and Python
        // receives a separate object. Unlike with public_functions, editing the result leaves the
        // requirement unchanged until it is passed to set_multi_party_config.
        return req.getMultiPartyConfig();
      },
      R"doc(
        Returns a copy of the optional multi-party configuration.

        :rtype: MultiPartyConfig
        :raises RuntimeError: if there is no multi-party configuration.
        )doc");
}

} // namespace orvane::bindings
