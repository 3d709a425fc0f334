// Python bindings of the configuration records: the process-wide print options, the
// bootstrapping settings and the 2-D padding.
#include "bindings/BindingUtils.h"
#include "bindings/Bindings.h"
#include "hebase/BootstrapConfig.h"
#include "hebase/utils/PrintOptions.h"
#include "math/tensor/Padding2d.h"

#include <memory>

namespace orvane::bindings {

// Gives Python direct access to three small settings records, so that assigning an attribute
// writes the C++ member itself. Integer members go through the shared helper defIntField, the
// others through def_readwrite or a property, and nothing here checks one setting against another.
// PrintOptions is reached through get_print_options, which hands out the one shared object, while
// BootstrapConfig and Padding2d are created by the caller.
void bindPrintOptions(py::module_& m)
{
  // No constructor is bound, so calling PrintOptions() in Python raises TypeError. That keeps a
  // script from filling in a private copy which no print would read.
  py::class_<PrintOptions> cls(m, "PrintOptions", R"doc(
        Options affecting printing of orvane objects for debug purposes.
        The PrintOptions object is a singleton object obtained by get_print_options().
        Changing its members affects all subsequent calls to debug prints.
        Example: when printing a CTile object, if the secret key is available
        then part of the vector it encrypts is printed. The integer option
        numPrintedElements controls how many elements from the
        beginning of this vector are printed (default 4). And numPrintedLastElements controls
        how many elements from the end of this vector are printed (default 1).
        )doc");
  defIntField(cls, "num_printed_elements", &PrintOptions::numPrintedElements,
              "When printing an array, how many elements will be printed.");
  // Works together with the count above: with 4 and 1, a vector of 8 elements shows its first four
  // and its last.
  defIntField(cls, "num_printed_last_elements", &PrintOptions::numPrintedLastElements,
              "When printing an array, additional elements printed at the end.");
  cls.def_readwrite("print_complex_numbers", &PrintOptions::printComplexNumbers, R"doc(
        When set to false, even when printing complex numbers the imaginary part
        is discarded. This is useful when working with schemes like
        CKKS, and not using the imaginary part.
        )doc");
  cls.def_readwrite("use_scientific_notation", &PrintOptions::useScientificNotation, R"doc(
        When set to false, numbers will be printed in conventional decimal form
        (e.g., 1.234)
        )doc");
  defIntField(cls, "precision", &PrintOptions::precision, "Precision setting when printing floating point numbers.");
  defIntField(cls, "table_cell_width", &PrintOptions::tableCellWidth,
              "Width of element when printing tables of numbers.");
  // The value 1 means no extra output. With 1000, for example, a slot holding 0.002 is also shown
  // as 2, which makes small values readable.
  cls.def_readwrite("factor", &PrintOptions::factor, R"doc(
        When set to a value other than one, some ciphertext prints
        will include the values multiplied by this factor, in addition
        to the original ones.
        )doc");
  cls.def_readwrite("print_encrypted_content", &PrintOptions::printEncryptedContent, R"doc(
        When set to true, some ciphertext prints will print
        The ciphertext itself, e.g., the CRT residues of the
        ciphertext's polynomials.
        )doc");
  cls.def_readwrite("tt_demo_tiles", &PrintOptions::ttDemoTiles, R"doc(
        Turning this flag on adds to tile tensor prints demonstration
        of the tiles. This only works for 2 non-trivial tile dimensions.
        )doc");

  // The reference policy makes Python refer to the C++ object without owning it. Under pybind11's
  // default policy a returned reference would be copied, so changes would be lost, and a returned
  // pointer would be deleted along with its Python wrapper.
  m.def("get_print_options", &getPrintOptions, py::return_value_policy::reference, R"doc(
        Returns the singleton PrintOptions object which controls the print settings.
        See PrintOptions class documentation. The returned object can be
        used for inspecting and changing various print settings.
        )doc");
}

void bindBootstrapConfig(py::module_& m)
{
  // Verbosity must be a registered Python type by the time the verbose property is read or set.
  // Defining the property does not check this; the failure would appear as a TypeError on first
  // use.
  py::class_<BootstrapConfig> cls(m, "BootstrapConfig",
                                  "A configuration of the Bootstrap process via various parameter setups.");
  cls.def(py::init<>(), "The default configuration.");
  cls.def_readwrite("support_complex_data", &BootstrapConfig::supportComplexData, "Bootstrap complex slot values.");
  cls.def_readwrite("duplicate_real_input", &BootstrapConfig::duplicateRealInput,
                    "The input holds duplicated real values.");
  // The marker for an automatic choice is -1 because 0 is itself a real chain index, the last one
  // of the chain.
  defIntField(cls, "target_chain_index", &BootstrapConfig::targetChainIndex,
              "The chain index after bootstrapping; -1 lets the evaluator choose it.");
  // The library keeps the level as an int; Python sees and sets a Verbosity member.
  cls.def_property(
      "verbose", [](const BootstrapConfig& c) { return static_cast<Verbosity>(c.verbose); },
      [](BootstrapConfig& c, Verbosity v) { c.verbose = static_cast<int32_t>(v); },
      "The trace level; above VERBOSITY_NONE the bootstrapping steps print their progress.");
  cls.def_readwrite("store_enc_matrices", &BootstrapConfig::storeEncMatrices,
                    "Write freshly computed encoding material to files.");
  // Independent of the flag above: one run can store the material and a later run can load it, or
  // both can be on, so that what exists is read and what is newly computed is written.
  cls.def_readwrite("load_enc_matrices", &BootstrapConfig::loadEncMatrices,
                    "Read encoding material from files when they exist.");
}

void bindPadding2d(py::module_& m)
{
  // Printable has to be registered before this class, and with a shared_ptr holder too, because
  // pybind11 resolves the base here.
  py::class_<Padding2d, Printable, std::shared_ptr<Padding2d>> cls(m, "Padding2d", R"doc(
        A structure that holds padding for a 2d array.
        Used to specify convolution and mean pooling padding.
        )doc");
  cls.def(py::init<>(), R"doc(
        A constructor. Creates a Padding2d with support for default
        functionalities.
        )doc");
  // The arguments arrive as CountArg and are converted inside the lambda, so a refusal can name
  // both the class and the argument. The object is created after all four conversions succeed, so
  // a bad value never leaves a half-filled padding.
  cls.def(py::init([](const CountArg& left, const CountArg& right, const CountArg& up, const CountArg& down) {
            const std::string who = "Padding2d";
            // C++ does not fix the order in which these four conversions run, so when two
            // arguments are bad, either one may be the one reported.
            return std::make_shared<Padding2d>(
                countOf<int>(who, "left", left.object), countOf<int>(who, "right", right.object),
                countOf<int>(who, "up", up.object), countOf<int>(who, "down", down.object));
          }),
          py::arg("left"), py::arg("right"), py::arg("up"), py::arg("down"), R"doc(
        Construct a new Padding 2d object

        :param left: left padding
        :type left: int
        :param right: right padding
        :type right: int
        :param up: up padding
        :type up: int
        :param down: down padding
        :type down: int
        )doc");
  defIntField(cls, "left", &Padding2d::left, "Left padding");
  defIntField(cls, "right", &Padding2d::right, "Right padding");
  defIntField(cls, "up", &Padding2d::up, "Up padding");
  defIntField(cls, "down", &Padding2d::down, "Down padding");
  cls.def("all_zero", &Padding2d::allZero, "Returns if all padding values are zero");
  cls.def("get_max_left_right", &Padding2d::getMaxLeftRight, "Returns the maximum of left and right padding");
  cls.def("get_max_up_down", &Padding2d::getMaxUpDown, "Returns the maximum of up and down padding");
  // Replaces all four values in one call. The horizontal pair comes first, so set(1, 1, 0, 0) pads
  // the sides and leaves top and bottom alone; numpy.pad, by contrast, takes the row axis first.
  cls.def("set", &Padding2d::set, intArg("left"), intArg("right"), intArg("up"), intArg("down"), R"doc(
        Set padding values

        :param left: left padding
        :type left: int
        :param right: right padding
        :type right: int
        :param up: up padding
        :type up: int
        :param down: down padding
        :type down: int
        )doc");
}

} // namespace orvane::bindings
