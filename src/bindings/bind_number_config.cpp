// Python bindings of the number formats carried in AES blocks.
#include "bindings/BindingUtils.h"
#include "bindings/Bindings.h"
#include "bindings/BytesInputStream.h"
#include "hebase/utils/SaveableBasic.h"
#include "math/aes/NumberConfig.h"

#include <memory>

namespace orvane::bindings {

// Lets Python describe how a number is laid out, by size, sign and kind. A configuration comes
// from one of the static factories, or from the default constructor followed by a load that
// replaces its content. The two enumerations are registered first so that the factory signatures
// show their Python names, and SaveableBasic has to be registered earlier as the base class.
void bindNumberConfig(py::module_& m)
{
  // Without export_values the members are reached only through the type, as NumberSize.SIZE_8_BIT,
  // and add no names to the module.
  py::enum_<NumberSize>(m, "NumberSize")
      .value("SIZE_1_BIT", SIZE_1_BIT)
      .value("SIZE_8_BIT", SIZE_8_BIT)
      .value("SIZE_16_BIT", SIZE_16_BIT)
      .value("SIZE_32_BIT", SIZE_32_BIT);
  py::enum_<NumberSigned>(m, "NumberSigned").value("SIGNED", SIGNED).value("UNSIGNED", UNSIGNED);

  py::class_<NumberConfig, SaveableBasic, std::shared_ptr<NumberConfig>> cls(m, "NumberConfig", R"doc(
        A class to define the configuration of a number when represented in
        memory.
        )doc");
  defPlainLoadFromBuffer(cls);
  cls.def(py::init<>(), "Builds the default configuration (a bit, 1-bit size, SIGNED), to be filled by a load.");
  cls.def_static("bit", &NumberConfig::bit, "Builds a configuration describing a 1-bit number.");
  cls.def_static("integer", &NumberConfig::integer, py::arg("size"), py::arg("sign"), R"doc(
        Builds a configuration describing an integer.

        :param size: The size of the number.
        :param sign: Whether the number is signed or not.
        )doc");
  // The number of fractional bits sets the scale: by the usual fixed-point rule, 8 fractional bits
  // store 1.5 as the integer 384, which is 1.5 times 256.
  cls.def_static("fixed_point", &NumberConfig::fixedPoint, py::arg("size"), py::arg("sign"),
                 intArg("fractional_part_bits"), R"doc(
        Builds a configuration describing a fraction represented by fixed
        point.

        :param size: The size of the number.
        :param sign: Whether the number is signed or not.
        :param fractional_part_bits: The number of bits allocated to the fractional
        part of the number.
        )doc");
  // Takes only a size, so unlike the integer and fixed-point factories it leaves the caller no
  // choice of sign.
  cls.def_static("floating_point", &NumberConfig::floatingPoint, py::arg("size"), R"doc(
        Builds a configuration describing a fraction represented by floating
        point.

        :param size: The size of the number.
        )doc");
}

} // namespace orvane::bindings
