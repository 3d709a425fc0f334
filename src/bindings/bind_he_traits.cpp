// Python bindings of the device enumeration and the scheme capability flags.
#include "bindings/Bindings.h"
#include "hebase/HeTraits.h"
#include "hebase/utils/DeviceType.h"

namespace orvane::bindings {

// Enumerators are registered under their C++ names. pybind11 converts a default argument when the
// function that has it is defined, so this must run before a binding that gives a DeviceType as a
// default value.
void bindDeviceType(py::module_& m)
{
  // export_values also puts the enumerators in the module itself, so m.DEVICE_CPU and
  // m.DeviceType.DEVICE_CPU both work, as the unscoped names do in C++. Without the py::arithmetic
  // tag the Python type has no ordering or bit operators.
  py::enum_<DeviceType>(m, "DeviceType", "Device types for CTile/PTile compute.")
      .value("DEVICE_CPU", DEVICE_CPU)
      .value("DEVICE_GPU", DEVICE_GPU)
      .export_values();
}

// No constructor is bound, so HeTraits() raises a TypeError in Python and an object has to come
// from another binding. Each assignment goes through the C++ setter of its flag and not to a
// field.
void bindHeTraits(py::module_& m)
{
  // The class object gets a name because the setter of arithmetic_modulus is built by hand and
  // needs it for py::is_method. That setter is a lambda so that noconvert() can be attached to its
  // argument; a negative int fails the conversion to uint64_t and gives a TypeError.
  py::class_<HeTraits> cls(m, "HeTraits", "A set of flags characterizing the underlying HE scheme.");
  cls.def_property("supports_bootstrap_utils", &HeTraits::getSupportsBootstrapUtils,
                   &HeTraits::setSupportsBootstrapUtils,
                   "A flag that SEAL_CKKS contexts set and nothing in the library reads.");
  cls.def_property("supports_bootstrapping", &HeTraits::getSupportsBootstrapping, &HeTraits::setSupportsBootstrapping,
                   "The context can bootstrap ciphertexts.");
  // In CKKS a product carries the product of its operands' scales: two operands at 2^40 give 2^80,
  // and a rescale by about 2^40 brings it back near 2^40.
  cls.def_property("supports_explicit_rescale", &HeTraits::getSupportsExplicitRescale,
                   &HeTraits::setSupportsExplicitRescale,
                   "Rescaling is a separate operation of a ciphertext (SEAL_CKKS).");
  cls.def_property("automatically_manages_chain_indices", &HeTraits::getAutomaticallyManagesChainIndices,
                   &HeTraits::setAutomaticallyManagesChainIndices,
                   "The context keeps chain indexes consistent by itself (the circuit-recording context).");
  cls.def_property("arithmetic_requires_default_scale", &HeTraits::getArithmeticRequiresDefaultScale,
                   &HeTraits::setArithmeticRequiresDefaultScale,
                   "Operands of arithmetic must carry the default scale (SEAL_CKKS).");
  cls.def_property("defers_rescale", &HeTraits::getDefersRescale, &HeTraits::setDefersRescale,
                   "Rescaling is deferred (no context sets it).");
  cls.def_property("supports_explicit_chain_indices", &HeTraits::getSupportsExplicitChainIndices,
                   &HeTraits::setSupportsExplicitChainIndices,
                   "Chain indexes can be set explicitly (CI= in printouts).");
  cls.def_property("supports_complex_numbers", &HeTraits::getSupportsComplexNumbers,
                   &HeTraits::setSupportsComplexNumbers, "Slots hold complex numbers.");
  cls.def_property("supports_bitwise_operations", &HeTraits::getSupportsBitwiseOperations,
                   &HeTraits::setSupportsBitwiseOperations, "A bitwise evaluator exists for the context.");
  // Results wrap around the modulus: with a modulus of 17, 15 + 5 gives 3.
  cls.def_property("is_modular_arithmetic", &HeTraits::getIsModularArithmetic, &HeTraits::setIsModularArithmetic,
                   "Values are integers modulo arithmetic_modulus.");
  // A scaled encoding holds a real number as a rounded multiple: at scale 1024, 0.5 is held as
  // 512.
  cls.def_property("supports_scaled_encoding", &HeTraits::getSupportsScaledEncoding,
                   &HeTraits::setSupportsScaledEncoding, "Encodings carry a scale (CKKS).");
  // Floats are refused even in the converting pass (a whole-number float included).
  cls.def_property("arithmetic_modulus", &HeTraits::getArithmeticModulus,
                   py::cpp_function([](HeTraits& t, uint64_t v) { t.setArithmeticModulus(v); }, py::is_method(cls),
                                    py::arg("value").noconvert()),
                   "The plaintext modulus of a modular-arithmetic scheme (an int).");
  cls.def_property("is_debug_empty", &HeTraits::getIsDebugEmpty, &HeTraits::setIsDebugEmpty,
                   "The context computes no values, only metadata (the empty context).");
  cls.def_property("supports_decrypt_added_noise", &HeTraits::getSupportsDecryptAddedNoise,
                   &HeTraits::setSupportsDecryptAddedNoise, "Decryption can add noise to what it returns.");
  cls.def_property("supports_sec_key_seed", &HeTraits::getSupportsSecKeySeed, &HeTraits::setSupportsSecKeySeed,
                   "The secret key can be saved and loaded as its seed.");
  cls.def_property("supports_gpu", &HeTraits::getSupportsGpu, &HeTraits::setSupportsGpu,
                   "The context can compute on a GPU.");
  cls.def_property("has_gpu_measures", &HeTraits::getHasGpuMeasures, &HeTraits::setHasGpuMeasures,
                   "The context has cost measures for GPU operations.");
  // A transparent ciphertext is one that can be decrypted without the secret key.
  cls.def_property("supports_handle_transparent_ciphertexts", &HeTraits::getSupportsHandleTransparentCiphertexts,
                   &HeTraits::setSupportsHandleTransparentCiphertexts,
                   "Results that would be transparent (for example a product by 0) are handled.");
}

} // namespace orvane::bindings
