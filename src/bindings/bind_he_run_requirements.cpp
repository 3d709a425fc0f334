// Python bindings of the run requirements of an encrypted model (HeRunRequirements) and of the
// optimisation targets (OptimizationTarget).
//
// HeRunRequirements has the default unique holder: the Python object alone owns the record.
// Integer parameters convert to the width of the library parameter and refuse floats of every kind
// (intArg); a value that does not fit is a TypeError. set_he_context_options takes context objects
// (None elements are refused with TypeError: the library expects a context behind every option) or,
// through its second, positional overload, registry names, all resolved before the record changes.
#include "ai/profile/HeRunRequirements.h"
#include "ai/profile/OptimizationTarget.h"
#include "bindings/BindingUtils.h"
#include "bindings/Bindings.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "math/aes/NumberConfig.h"
#include "math/tile/GenericPackingUtils.h"
#include "math/tile/TTShape.h"

#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::bindings {
namespace {

using HeRunRequirementsClass = py::class_<HeRunRequirements>;

// defRunRequirementLimits defines the fourteen limit setters; each refuses 0 or less.
void defRunRequirementLimits(HeRunRequirementsClass& cls)
{
  // One row of the table below. The Python method name, its argument name, its docstring and its
  // error text are all derived from these fields, so a new limit needs just a new row.
  struct Limit
  {
    // The argument name, without the "set_" prefix that the loop adds. It also decides the unit in
    // the error message: see the search for "memory" below.
    const char* name;
    // All setters in the table share this signature, which is why one lambda can serve every row.
    void (HeRunRequirements::*setter)(int64_t);
    // Completes the sentence "Sets a limit on ... .", so it starts in lower case and has no full
    // stop at its end.
    const char* what;
    // Optional text on what holds when the limit is not set. It is appended right after the full
    // stop, hence the leading space in the row that gives one; the other rows leave it empty
    // through this default.
    const char* unset = "";
  };
  static const Limit limits[] = {
      {"max_model_memory", &HeRunRequirements::setMaxModelMemory, "the model's memory, in bytes"},
      {"max_input_memory", &HeRunRequirements::setMaxInputMemory, "the input memory, in bytes"},
      {"max_output_memory", &HeRunRequirements::setMaxOutputMemory, "the output memory, in bytes"},
      {"max_context_memory", &HeRunRequirements::setMaxContextMemory, "the HE context's memory, in bytes"},
      {"max_batch_memory", &HeRunRequirements::setMaxBatchMemory,
       "the batch memory (input plus output memory), in bytes"},
      {"max_client_inference_memory", &HeRunRequirements::setMaxClientInferenceMemory,
       "the client inference memory (input, output and context memory), in bytes"},
      {"max_inference_memory", &HeRunRequirements::setMaxInferenceMemory,
       "the inference memory, in bytes: the run memory of the profile, all that the run holds at once (the "
       "context with its keys, the model, the inputs and outputs or the ciphertexts alive at the peak of the run, "
       "the threads' work buffers and the freed blocks kept for reuse), at least input, output, context and model "
       "memory",
       " Without it, compile bounds the run memory by what this process may use (the smallest of the machine's "
       "available memory, the room its memory cgroup leaves, and the address-space and data limits, ulimit -v and "
       "-d, less what it has mapped); set it, for instance, to compile for a run on another machine."},
      {"max_predict_cpu_time", &HeRunRequirements::setMaxPredictCpuTime, "the predict CPU time, in microseconds"},
      {"max_fit_cpu_time", &HeRunRequirements::setMaxFitCpuTime, "the fit CPU time, in microseconds"},
      {"max_init_model_cpu_time", &HeRunRequirements::setMaxInitModelCpuTime,
       "the CPU time of initialising the model, in microseconds"},
      {"max_encrypt_input_cpu_time", &HeRunRequirements::setMaxEncryptInputCpuTime,
       "the CPU time of encrypting the input, in microseconds"},
      {"max_decrypt_output_cpu_time", &HeRunRequirements::setMaxDecryptOutputCpuTime,
       "the CPU time of decrypting the output, in microseconds"},
      {"max_client_inference_cpu_time", &HeRunRequirements::setMaxClientInferenceCpuTime,
       "the client inference CPU time (encrypt input plus decrypt output), in microseconds"},
      {"max_inference_cpu_time", &HeRunRequirements::setMaxInferenceCpuTime,
       "the inference CPU time (encrypt input, predict and decrypt output), in microseconds"},
  };
  // The name and the docstring are built in local strings that die at the end of each turn. That
  // is fine because pybind11 copies both while def runs; what the lambda needs later it captures
  // by value.
  for (const Limit& limit : limits) {
    const std::string doc = std::string("Sets a limit on ") + limit.what + "." + limit.unset + R"doc(

        :param )doc" + limit.name +
                            R"doc(: The limit, positive.
        :type )doc" + limit.name +
                            R"doc(: int
        :raises ValueError: "Limit value must be positive" for 0 or less, naming the value.
        :raises TypeError: for a bool or a float, naming it.
        )doc";
    const std::string setterName = "set_" + std::string(limit.name);
    const std::string who = "HeRunRequirements." + setterName;
    // The unit follows from the name alone: max_batch_memory contains "memory" and gets "bytes",
    // while max_fit_cpu_time does not and gets "microseconds". A limit measured in anything else
    // would need its own unit in the table.
    const std::string unit = std::string(limit.name).find("memory") != std::string::npos ? "bytes" : "microseconds";
    // The captured member pointer selects the library setter, and the captured strings are the
    // lambda's own copies, because it lives as long as the Python class and the loop variables do
    // not.
    cls.def(
        setterName.c_str(),
        [setter = limit.setter, who, name = std::string(limit.name), unit](HeRunRequirements& req,
                                                                           const CountArg& value) {
          // The value arrives as an unconverted Python object, so that countOf can examine its
          // type and name the method and the argument. Letting pybind11 convert to int64_t would
          // give its general message about incompatible arguments instead.
          const int64_t v = countOf<int64_t>(who, name, value.object, 1);
          // Keeps 0 and negative numbers out of the record. When 0 is refused here for
          // max_fit_cpu_time, the message reads "Limit value must be positive:
          // HeRunRequirements.set_max_fit_cpu_time got max_fit_cpu_time=0; give a number of
          // microseconds".
          if (v <= 0)
            throw py::value_error("Limit value must be positive: " + who + " got " + name + "=" + std::to_string(v) +
                                  "; give a number of " + unit);
          (req.*setter)(v);
        },
        py::arg(limit.name), doc.c_str());
  }
}

// defRunRequirementContextOptions defines the two overloads of set_he_context_options.
void defRunRequirementContextOptions(HeRunRequirementsClass& cls)
{
  // pybind11 tries overloads in the order of definition, so an empty list, which fits both, ends
  // up here. A list of names fails to convert to contexts and goes on to the second overload. The
  // keep_alive ties the list object (argument 2) to the life of the record (argument 1, self); a
  // list from an earlier call stays tied as well.
  cls.def(
      "set_he_context_options",
      [](HeRunRequirements& req, const std::vector<std::shared_ptr<HeContext>>& options) {
        // The library takes pointers to const contexts, and a vector of shared_ptr<HeContext> does
        // not convert to a vector of shared_ptr<const HeContext>, so the elements are converted
        // one by one.
        std::vector<std::shared_ptr<const HeContext>> checked;
        checked.reserve(options.size());
        for (const auto& option : options) {
          // pybind11 turns None into a null shared_ptr when it allows conversions, so a null has
          // to be caught here. The exception leaves before setHeContextOptions is called, and it
          // ends the call: the overload for names is not tried after it.
          if (!option)
            throw py::type_error("set_he_context_options: None is not an HeContext");
          checked.push_back(option);
        }
        // The only line that touches the record, reached once the whole list has passed the check.
        // An empty list gets this far too and is left to the library to refuse.
        req.setHeContextOptions(checked);
      },
      py::arg("he_context_options"), py::keep_alive<1, 2>(), R"doc(
        Sets the HE context types that the optimiser may use. The contexts may be initialised or
        not: only their type matters. A list of registry names is accepted too.

        :param he_context_options: The contexts.
        :type he_context_options: List[HeContext]
        :raises ValueError: for an empty list.
        :raises TypeError: for a None element; nothing is changed.
        )doc");
  // Without a py::arg the parameter has no name, so the keyword he_context_options reaches the
  // first overload only. A bare string is refused, since pybind11 does not take a str for a list;
  // a single name has to be given as a list of one.
  cls.def("set_he_context_options", [](HeRunRequirements& req, const std::vector<std::string>& names) {
    // Every name is resolved before the record changes.
    std::vector<std::shared_ptr<const HeContext>> options;
    options.reserve(names.size());
    // The names are looked up in list order, and the order matters: the first option is the one
    // that the hints of the other setters describe. An exception from a lookup leaves the record
    // with its former options.
    for (const std::string& name : names)
      options.push_back(HeContext::getRegisteredHeContext(name));
    // No keep_alive is needed here: the Python list holds only strings, and the contexts come from
    // the registry.
    req.setHeContextOptions(options);
  });
}

// countSetter wraps a setter of one count so that a bool or a float is refused naming the setter
// and its argument, in the wording of the other count settings.
template <typename T>
auto countSetter(const char* setterName, const char* label, void (HeRunRequirements::*setter)(T),
                 std::optional<long long> least = std::nullopt)
{
  // Both texts are copied into strings owned by the lambda, so the caller's pointers need not
  // outlive the definition. T is deduced from the setter, so the value is converted to exactly the
  // width that the library takes. Without a least value, countOf receives nullopt.
  return [who = "HeRunRequirements." + std::string(setterName), name = std::string(label), setter,
          least](HeRunRequirements& req, const CountArg& value) {
    (req.*setter)(countOf<T>(who, name, value.object, least));
  };
}

// countWithin converts a count argument as countOf does, but an int beyond the parameter's width is
// refused naming the values the setting takes (usable) rather than the width.
template <typename T>
T countWithin(const std::string& who, const std::string& label, py::handle value, const std::string& usable)
{
  // A Python bool is an int to Python, so it is singled out first; countOf below then refuses it
  // in its usual wording. The test for numpy's bool runs only if the first test fails, and it
  // needs numpy to be importable.
  const bool isBool = PyBool_Check(value.ptr()) || py::isinstance(value, py::module_::import("numpy").attr("bool_"));
  // A trial conversion whose result is thrown away. The false forbids implicit conversions, so for
  // an integer object a failed load means that the number does not fit T: 3000000000 fails for a
  // 32-bit int, whose largest value is 2147483647.
  py::detail::make_caster<T> caster;
  // Only integers of the wrong size are reported with the usable values. Bools, floats and other
  // objects skip this branch, so that they get the type error of countOf and not a misleading
  // range.
  if (!isBool && isIntegerObject(value) && !caster.load(value, false))
    refuseIntBeyondRange(who, label, value, usable);
  // The conversion whose result counts. No least value is passed, so negative numbers such as -1
  // go through to the setter, which the precision settings rely on.
  return countOf<T>(who, label, value);
}

// The first context option of the record, whose slot counts and precisions the hints name.
const HeContext* firstContextOption(const HeRunRequirements& req)
{
  // The pointer is borrowed: the record goes on owning the context, so use it within the current
  // call and do not keep it across a change of the options. Calling front on an empty list would
  // be undefined, hence the nullptr, which callers have to test.
  const auto& options = req.getHeContextOptions();
  return options.empty() ? nullptr : options.front().get();
}

// "a power of 2 from 512 to 16384 (the slot counts of the SEAL_CKKS context; from 1024 at security
// level 128 with integer part precision 10 and fractional part precision 36 for a model of depth 1:
// deeper models need more slots, and compile names the counts that hold the model)": the fewest
// slots of a secure run are named when the smallest ring holds none of its precisions. The setter
// knows no model, so the depth it counts with is the least.
std::string offeredSlotsText(const HeRunRequirements& req)
{
  // Callers build this text before they know whether the value is good, so it runs on valid calls
  // as well and has to work for a record in any state, including one without a context option.
  const HeContext* he = firstContextOption(req);
  if (he == nullptr)
    return "a power of 2 that the context offers";
  const int minSlots = he->getMinSupportedNumSlots();
  // Stays empty unless a secure run needs more slots than the context's smallest ring. The last
  // lines of the function use this emptiness to choose the punctuation.
  std::string secure;
  // Level 0 means the non-secure setting, for which there is no secure minimum to name. The level
  // and the precisions are read as they stand now, so the hint can change with the order in which
  // a script calls the setters.
  const int security = req.getSecurityLevel();
  if (security > 0) {
    const std::optional<int> secureMin = req.getSecureMinNumSlots(security);
    // Strictly greater, because an equal minimum would only repeat the start of the range. With
    // 512 as the smallest count, a secure minimum of 1024 is mentioned and one of 512 is not.
    if (secureMin.has_value() && *secureMin > minSlots)
      secure = "; from " + std::to_string(*secureMin) + " at security level " + std::to_string(security) +
               " with integer part precision " + std::to_string(req.getIntegerPartPrecision()) +
               " and fractional part precision " + std::to_string(req.getFractionalPartPrecision()) +
               " for a model of depth 1:";
  }
  // The secure part ends in a colon and needs just a space after it. Without that part the
  // sentence needs its own separator, which gives "(the slot counts of the SEAL_CKKS context;
  // deeper models need more slots, ...".
  const std::string deeper = secure.empty() ? "; " : " ";
  return "a power of 2 from " + std::to_string(minSlots) + " to " + std::to_string(he->getMaxSupportedNumSlots()) +
         " (the slot counts of the " + he->getContextFileHeaderCode() + " context" + secure + deeper +
         "deeper models need more slots, and compile names the counts that hold the model)";
}

// "an integer part precision of 2 to 24 (what the SEAL_CKKS context offers with fractional part
// precision 36), or -1 for the default".
std::string offeredPrecisionText(const HeRunRequirements& req, bool integerPart)
{
  // The flag selects both the precision being described and, further down, the other one that
  // limits it.
  const char* what = integerPart ? "an integer part precision" : "a fractional part precision";
  const HeContext* he = firstContextOption(req);
  // Asked for before the null test, so this call also happens on a record without context options.
  // An empty result leads to the general wording, as a missing context does.
  const auto range = req.getOfferedPrecisionRange(integerPart);
  if (he == nullptr || !range)
    return std::string(what) + " that the context offers, or -1 for the default";
  // The range of one precision depends on the value of the other, so the text names that other
  // value. In the example above, 24 is what a fractional part precision of 36 leaves of the 60
  // bits that SEAL_CKKS has for both together.
  return std::string(what) + " of " + std::to_string(range->first) + " to " + std::to_string(range->second) +
         " (what the " + he->getContextFileHeaderCode() + " context offers with " +
         (integerPart ? "fractional part precision " + std::to_string(req.getFractionalPartPrecision())
                      : "integer part precision " + std::to_string(req.getIntegerPartPrecision())) +
         "), or -1 for the default";
}

} // namespace

// Some defaults below are C++ objects that pybind11 converts to Python while this function runs,
// so GenericPackingConfig has to be registered before it is called. Types without a default, such
// as TTShape or DeviceType, should be registered first too, or the generated signatures show their
// C++ names.
void bindHeRunRequirements(py::module_& m)
{
  // Registered ahead of the class so that the signature of set_optimization_target shows the
  // Python name. The values are not exported to the module: a script writes
  // OptimizationTarget.SERVER_SIDE_CPU_PER_SAMPLE.
  py::enum_<OPTIMIZATION_TARGET>(m, "OptimizationTarget", "The target types of the profile optimiser.")
      .value("SERVER_SIDE_CPU_PER_SAMPLE", SERVER_SIDE_CPU_PER_SAMPLE,
             "Low CPU time per sample of the server-side operations (fit, predict); the only target "
             "of a model in fit mode.")
      .value("CLIENT_SIDE_CPU_PER_SAMPLE", CLIENT_SIDE_CPU_PER_SAMPLE,
             "Low CPU time per sample of the client-side operations (encrypt input, decrypt output).")
      .value("END_TO_END_LATENCY_PER_SAMPLE", END_TO_END_LATENCY_PER_SAMPLE,
             "Low end-to-end latency per sample (client side, server side and communication); needs "
             "set_system_spec.");

  // Because of the default holder, other bindings can take this record by reference or by pointer,
  // but not as a shared_ptr. The variable is passed on to the two helper functions near the end,
  // which add their methods to this same class.
  HeRunRequirementsClass cls(m, "HeRunRequirements", R"doc(
        All of the user's requirements for running a model: which HE library, how data is packed,
        and computational performance.
        )doc");
  cls.def(py::init<>(), "Constructs a record with every default.");
  cls.def("set_optimization_target", &HeRunRequirements::setOptimizationTarget, py::arg("optimization"), R"doc(
        Sets the quantity the profile optimiser minimises (default SERVER_SIDE_CPU_PER_SAMPLE).

        :param optimization: The target.
        :type optimization: OptimizationTarget
        )doc");
  // Exclusive with set_no_fixed_batch_size: whichever of the two is called second raises.
  cls.def(
      "optimize_for_batch_size",
      [](HeRunRequirements& req, const CountArg& value) {
        const HeContext* he = firstContextOption(req);
        // The upper end is the largest size that still rounds down to the most slots. For 16384
        // slots that is 2 * 16384 - 1 = 32767, which becomes 16384, while 32768 is a power of two
        // itself and would stay too big. The cast to int64_t keeps the doubling from overflowing
        // an int.
        const std::string usable =
            he == nullptr
                ? std::string("a batch size the context's slots hold")
                : "a batch size of 1 to " +
                      std::to_string(2 * static_cast<int64_t>(he->getMaxSupportedNumSlots()) - 1) +
                      " (rounded down to a power of two: at most " + std::to_string(he->getMaxSupportedNumSlots()) +
                      ", the most slots of the " + he->getContextFileHeaderCode() + " context)";
        // The range in the text is advice and not a check. It appears only when the number does
        // not fit an int; 40000 does fit, so it passes this conversion and is left for
        // HeModel.compile to refuse.
        req.optimizeForBatchSize(
            countWithin<int>("HeRunRequirements.optimize_for_batch_size", "batch_size", value.object, usable));
      },
      py::arg("batch_size"), R"doc(
        Sets the batch size to optimise for (default 1). The effective batch size may differ when
        the value is too big or not a power of two. A model whose parameters fix a batch size is
        optimised for that batch size and refuses this setting when it is compiled.

        :param batch_size: The batch size, from 1 to just under twice the most slots of the
                           context option (32767 for SEAL_CKKS, taken as 16384); HeModel.compile
                           refuses a larger one.
        :type batch_size: int
        :raises ValueError: after set_no_fixed_batch_size, and for a size below 1.
        )doc");
  cls.def("set_no_fixed_batch_size", &HeRunRequirements::setNoFixedBatchSize, R"doc(
        Optimises for throughput over several possible batch sizes, which usually ends with a large
        batch.

        :raises ValueError: after optimize_for_batch_size.
        )doc");
  // The levels do not depend on the context, so the hint is a fixed text. As with the batch size,
  // it is used only for a number too big for an int: 300 is converted and passed on, and the upper
  // limit of 256 is applied at compile time.
  cls.def(
      "set_security_level",
      [](HeRunRequirements& req, const CountArg& value) {
        req.setSecurityLevel(countWithin<int>("HeRunRequirements.set_security_level", "security_level", value.object,
                                              "128, 192 or 256 (a level in between is raised to the next one)"));
      },
      py::arg("security_level"), R"doc(
        Sets the security level (default 128).

        :param security_level: The level in bits: 128, 192 or 256; a level in between is raised to
                               the next one. HeModel.compile refuses a level above 256.
        :type security_level: int
        :raises ValueError: below 128 (set_not_secure runs insecure experiments).
        )doc");
  cls.def("set_not_secure", &HeRunRequirements::setNotSecure, R"doc(
        Sets security level 0: ciphertexts that are easily broken, faster and smaller, for quick
        experiments. A warning is written to standard error.
        )doc");
  cls.def(
      "set_integer_part_precision",
      [](HeRunRequirements& req, const CountArg& precision) {
        // The text describes the range for the fractional part precision that is set at this
        // moment. A script that changes both precisions may therefore see another range, depending
        // on which it sets first.
        req.setIntegerPartPrecision(countWithin<int>("HeRunRequirements.set_integer_part_precision",
                                                     "integer_part_precision", precision.object,
                                                     offeredPrecisionText(req, true)));
      },
      py::arg("integer_part_precision"),
      R"doc(
        Sets the integer part precision in bits (default 10): values up to 2 to this power are held.

        :param integer_part_precision: The precision, 0 or more; with the fractional part precision
                                       at most the bits of the context's largest prime (60 bits
                                       together for SEAL_CKKS). -1 restores the default.
                                       HeModel.compile refuses a precision the context offers at
                                       no number of slots, naming the range it offers.
        :type integer_part_precision: int
        )doc");
  // With use_max_feasible left at its default, the given precision is a lower bound that the
  // optimiser may raise. To get exactly the given number of bits, a caller has to pass False.
  cls.def(
      "set_fractional_part_precision",
      [](HeRunRequirements& req, const CountArg& precision, bool useMaxFeasible) {
        // The false asks for the fractional text, whose range is counted with the current integer
        // part precision. The flag for the maximal precision goes to the library together with the
        // number, so each call sets both.
        req.setFractionalPartPrecision(countWithin<int>("HeRunRequirements.set_fractional_part_precision",
                                                        "fractional_part_precision", precision.object,
                                                        offeredPrecisionText(req, false)),
                                       useMaxFeasible);
      },
      py::arg("fractional_part_precision"), py::arg("use_max_feasible") = true, R"doc(
        Sets the fractional part precision in bits (default 36).

        :param fractional_part_precision: The precision, at least the bits of the context's smallest
                                          prime; with the integer part precision at most the bits of
                                          its largest (60 bits together for SEAL_CKKS). -1 restores
                                          the default. HeModel.compile refuses a precision the
                                          context offers at no number of slots, naming the range
                                          it offers.
        :type fractional_part_precision: int
        :param use_max_feasible: When a higher precision is feasible while every other requirement
                                 still holds, use the maximal feasible precision.
        :type use_max_feasible: bool
        )doc");
  cls.def("set_exhaustive_search", &HeRunRequirements::setExhaustiveSearch, py::arg("exhaustive_search"), R"doc(
        Sets whether the profile optimiser searches exhaustively (default False).

        :type exhaustive_search: bool
        )doc");
  cls.def("set_model_encrypted", &HeRunRequirements::setModelEncrypted, py::arg("model_encrypted"), R"doc(
        Sets whether the model's weights are encrypted (default True).

        :type model_encrypted: bool
        )doc");
  // The empty default for the directory suits NONE and LAZY_ENCODING, which need none. With
  // LAZY_LOADING it raises, so the directory is in effect a required argument for that mode.
  cls.def("set_lazy_mode", &HeRunRequirements::setLazyMode, py::arg("lazy_mode"), py::arg("lazy_load_dir") = "", R"doc(
        Sets the lazy handling of the model's weights: NONE (default), LAZY_ENCODING (a weight is
        encoded when needed and freed after use; only for a model that is not encrypted) or
        LAZY_LOADING (a weight is saved to a file of lazy_load_dir and loaded from it when
        needed). Only neural networks (ONNX, or a JSON architecture with HDF5 weights) take a
        lazy mode: HeModel.compile refuses one for every other family with a ValueError that
        says so.

        A lazy-load directory belongs to one process, and to one model in it. The model's
        initialisation (encode_encrypt) creates the directory when missing and takes it, with
        the lock file .orvane_lazy_load.lock in it; a second model, or another process, that
        initialises a model with the same directory is refused there (RuntimeError naming the
        directory and the process that holds it): give each worker a directory of its own. Only
        the holder removes files: its weight files ("layer_id_<i>_weight_id_<j>") go when its
        model is released, with the lock file; nothing else in the directory is touched. A
        process killed before that (SIGTERM, SIGKILL) leaves its weight files and the lock
        file: the next process that takes the directory removes them, or delete the directory's
        layer_id_*_weight_id_* files and .orvane_lazy_load.lock once no process uses it. A
        model loaded from a saved file keeps its lazy weights in a temporary folder of its own
        process instead, removed with the model.

        :param lazy_mode: The mode.
        :type lazy_mode: LazyMode
        :param lazy_load_dir: The directory where lazy loading writes the weights; kept with
                              LAZY_LOADING only.
        :type lazy_load_dir: str
        :raises RuntimeError: for LAZY_LOADING without a directory; nothing is changed.
        )doc");
  cls.def("set_handle_overflow", &HeRunRequirements::setHandleOverflow, py::arg("handle_overflow"), R"doc(
        Sets whether overflow handling, which aims at preventing overflows during the computation,
        is applied (default False).

        :type handle_overflow: bool
        )doc");
  // A call that gives only the device passes false for hybrid_utilization, so a hybrid policy
  // chosen earlier has to be given again.
  cls.def("set_optimized_device", &HeRunRequirements::setOptimizedDevice, py::arg("optimized_device"),
          py::arg("hybrid_utilization") = false, R"doc(
        Sets the device type to optimise for (default DEVICE_CPU) and whether devices of different
        types are used together.

        :param optimized_device: The device type.
        :type optimized_device: DeviceType
        :param hybrid_utilization: Whether the hybrid device policy applies.
        :type hybrid_utilization: bool
        )doc");
  cls.def("get_optimized_device", &HeRunRequirements::getOptimizedDevice, R"doc(
        Returns the device type to optimise for.

        :rtype: DeviceType
        )doc");
  // Every call hands all six values to the library, so an argument left out sends its default and
  // does not keep an earlier value. After a call with num_threads=4, a second call with just True
  // passes an empty strategy and -1 threads. The number parameters use intArg so that a float is
  // refused and not truncated.
  cls.def("set_circuit_optimization", &HeRunRequirements::setCircuitOptimization, py::arg("circuit_optimization"),
          py::arg("scheduling_strategy") = "", intArg("num_threads") = -1, intArg("memory_limit") = -1,
          intArg("gpu_workers") = 0, intArg("gpu_memory_limit") = -1, R"doc(
        Sets whether the model runs through the circuit engine, and the engine's settings.

        :param circuit_optimization: Whether to run through the circuit engine.
        :type circuit_optimization: bool
        :param scheduling_strategy: The name of the scheduling strategy (empty: the single-thread
                                    scheduler); examined when the model is initialised.
        :type scheduling_strategy: str
        :param num_threads: The threads of the native worker (-1: all available).
        :type num_threads: int
        :param memory_limit: The memory limit of the native worker (-1: none).
        :type memory_limit: int
        :param gpu_workers: The number of GPU workers (requires a GPU).
        :type gpu_workers: int
        :param gpu_memory_limit: The memory limit of each GPU worker (-1: none).
        :type gpu_memory_limit: int
        )doc");
  // Numbers are judged in three stages: countWithin refuses what does not fit an int, the setter
  // refuses what is not a power of two, and HeModel.compile refuses a power of two that the
  // context lacks, such as 32768 for SEAL_CKKS.
  cls.def(
      "set_fixed_num_slots",
      [](HeRunRequirements& req, const CountArg& value) {
        const std::string who = "HeRunRequirements.set_fixed_num_slots";
        // The slot text is built here for the range error and again below for the other refusals,
        // on every call, even when the number is fine.
        const int numSlots = countWithin<int>(who, "fixed_num_slots", value.object, offeredSlotsText(req));
        // The refusal ends with the value, as the library words it; the call and the fix come first.
        const std::string fix = who + "(" + std::to_string(numSlots) + "): give " + offeredSlotsText(req) +
                                ", or leave it unset to let the optimiser choose. ";
        // The record takes 0 for "none", which a caller never needs to set: 0 slots is refused as any
        // other number that is not a power of 2.
        if (numSlots == 0)
          throw py::value_error(fix + "Number of fixed slots must be a power of 2, 0 given");
        // pybind11 would turn std::invalid_argument into a ValueError without help. It is caught
        // only to put the call and the offered slot counts in front of the library's message;
        // other exceptions pass through unchanged.
        try {
          req.setFixedNumSlots(numSlots);
        } catch (const std::invalid_argument& e) {
          // For 1000 the message starts with "HeRunRequirements.set_fixed_num_slots(1000): give a
          // power of 2 from ..." and ends with the library's own sentence. The value stays last,
          // as in the refusal of 0 above, so both read alike.
          throw py::value_error(fix + e.what());
        }
      },
      py::arg("fixed_num_slots"), R"doc(
        Sets a fixed number of slots per ciphertext (default: none, which is recommended).

        :param fixed_num_slots: The number of slots, a power of two among the context option's
                                slot counts (512 to 16384 for SEAL_CKKS); HeModel.compile
                                refuses another power of two, naming the counts offered.
        :type fixed_num_slots: int
        :raises ValueError: for a value that is not a power of two: the call, the slot counts
                            offered, then "Number of fixed slots must be a power of 2, " and the
                            value, " given".
        )doc");
  // Since the record holds its own copy, changing the TTShape afterwards has no effect on it; the
  // setter has to be called again.
  cls.def("set_fixed_tile_layout", &HeRunRequirements::setFixedTileLayout, py::arg("fixed_tile_layout"), R"doc(
        Sets a fixed tile layout instead of the optimiser's choice, for layouts known in advance.
        The record keeps a copy.

        :type fixed_tile_layout: TTShape
        )doc");
  // The speedups are real numbers, so 2.5 or a plain int is accepted; the upload speeds count
  // whole bytes and go through intArg. None of the four has a default, so the specification is
  // given whole or not at all.
  cls.def("set_system_spec", &HeRunRequirements::setSystemSpec, py::arg("client_parallelization_speedup"),
          py::arg("server_parallelization_speedup"), intArg("client_upload_speed"), intArg("server_upload_speed"),
          R"doc(
        Sets the system specification from which the end-to-end latency is estimated; required with
        END_TO_END_LATENCY_PER_SAMPLE and refused with any other target when the model is compiled.

        :param client_parallelization_speedup: How many times faster the client runs its operations
                                               than a single thread (lacking a better estimate, the
                                               number of its threads).
        :type client_parallelization_speedup: float
        :param server_parallelization_speedup: The same for the server.
        :type server_parallelization_speedup: float
        :param client_upload_speed: The client's upload speed, in bytes per second.
        :type client_upload_speed: int
        :param server_upload_speed: The server's upload speed, in bytes per second.
        :type server_upload_speed: int
        :raises ValueError: "Parallelization speedup must be positive", then "Upload speed must be
                            positive".
        )doc");
  defRunRequirementLimits(cls);
  // Both overloads are defined together inside this helper because their order decides which one
  // receives an empty list.
  defRunRequirementContextOptions(cls);
  // The requirement has to be complete before it is passed. As a copy is kept, filling in a
  // missing value afterwards changes the caller's object and not the record.
  cls.def("set_explicit_he_config_requirement", &HeRunRequirements::setExplicitHeConfigRequirement,
          py::arg("he_config_requirement"), R"doc(
        Sets an explicit HE config requirement, useful when an initialised HE context already
        exists; it then gives the security level, the precisions and the number of slots. The
        record keeps a copy.

        :type he_config_requirement: HeConfigRequirement
        :raises RuntimeError: when the requirement's number of slots, multiplication depth,
                              precisions or security level is not set.
        )doc");
  // The default configuration is built once, when def runs, and stored with the function as a
  // Python object. If its class were not registered by then, the import would fail here and not at
  // the first call.
  cls.def("set_simple_generic_packing", &HeRunRequirements::setSimpleGenericPacking, py::arg("light") = false,
          py::arg("generic_packing_config") = GenericPackingConfig(), R"doc(
        Uses generically-packed inputs, packed with the default generic-packing HE context.

        :param light: Whether that context was initialised for light mode.
        :type light: bool
        :param generic_packing_config: The configuration the data was packed with.
        :type generic_packing_config: GenericPackingConfig
        )doc");
  // Does two things in one call: it selects generic packing and fills the same explicit
  // requirement that set_explicit_he_config_requirement sets. The requirement must therefore be as
  // complete as that method demands.
  cls.def("set_explicit_he_config_requirement_for_generic_packing",
          &HeRunRequirements::setExplicitHeConfigRequirementForGenericPacking, py::arg("he_config_requirement"),
          py::arg("generic_packing_config") = GenericPackingConfig(), R"doc(
        Uses generically-packed inputs, packed with a custom HE context that corresponds to the
        given requirement, which becomes the explicit HE config requirement.

        :type he_config_requirement: HeConfigRequirement
        :param generic_packing_config: The configuration the data was packed with.
        :type generic_packing_config: GenericPackingConfig
        :raises RuntimeError: when the requirement is not complete.
        )doc");
  // Turning this on is not enough by itself: set_aes_number_config has to be called as well, as it
  // has no default. The key size and the compression have defaults and may be left alone.
  cls.def("set_use_aes_inputs", &HeRunRequirements::setUseAesInputs, py::arg("use_aes_inputs"), R"doc(
        Sets whether the inputs arrive AES-encrypted (default False).

        :type use_aes_inputs: bool
        )doc");
  cls.def("set_aes_number_config", &HeRunRequirements::setAesNumberConfig, py::arg("number_config"), R"doc(
        With AES inputs, sets the characteristics of the numbers inside the inputs; must be set
        when AES inputs are used (no default). A copy is stored.

        :type number_config: NumberConfig
        )doc");
  // countSetter is called without a least value, so the wrapper deals only with the type and the
  // width of the number. Which key sizes are acceptable is left to setAesKeySize.
  cls.def("set_aes_key_size", countSetter("set_aes_key_size", "key_size", &HeRunRequirements::setAesKeySize),
          py::arg("key_size"), R"doc(
        With AES inputs, sets the size of the AES secret key in bits (default 256).

        :type key_size: int
        )doc");
  cls.def("set_compress_aes_key", &HeRunRequirements::setCompressAesKey, py::arg("compress_aes_key"), R"doc(
        With AES inputs, sets whether the AES key encrypted under HE is saved and loaded compressed
        (default True).

        :type compress_aes_key: bool
        )doc");
  // Python falls back on __repr__ for str() and print() when a class has no __str__ of its own, so
  // this text serves those calls too.
  cls.def("__repr__", [](const HeRunRequirements& req) {
    std::ostringstream out;
    // debugPrint writes to a stream, so the text is collected in memory and returned; nothing is
    // printed to the console.
    req.debugPrint(out);
    return out.str();
  });
}

} // namespace orvane::bindings
