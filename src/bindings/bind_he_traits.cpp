// Python bindings of the device enumeration and the scheme capability flags.
#include "bindings/Bindings.h"
#include "hebase/HeTraits.h"
#include "hebase/utils/DeviceType.h"

namespace orvane::bindings {

void bindDeviceType(py::module_& m)
{
  py::enum_<DeviceType>(m, "DeviceType", "Device types for CTile/PTile compute.")
      .value("DEVICE_CPU", DEVICE_CPU)
      .value("DEVICE_GPU", DEVICE_GPU)
      .export_values();
}

void bindHeTraits(py::module_& m)
{
  py::class_<HeTraits> cls(m, "HeTraits", "A set of flags characterizing the underlying HE scheme.");
  cls.def_property("supports_bootstrap_utils", &HeTraits::getSupportsBootstrapUtils,
                   &HeTraits::setSupportsBootstrapUtils);
  cls.def_property("supports_bootstrapping", &HeTraits::getSupportsBootstrapping, &HeTraits::setSupportsBootstrapping);
  cls.def_property("supports_explicit_rescale", &HeTraits::getSupportsExplicitRescale,
                   &HeTraits::setSupportsExplicitRescale);
  cls.def_property("automatically_manages_chain_indices", &HeTraits::getAutomaticallyManagesChainIndices,
                   &HeTraits::setAutomaticallyManagesChainIndices);
  cls.def_property("arithmetic_requires_default_scale", &HeTraits::getArithmeticRequiresDefaultScale,
                   &HeTraits::setArithmeticRequiresDefaultScale);
  cls.def_property("defers_rescale", &HeTraits::getDefersRescale, &HeTraits::setDefersRescale);
  cls.def_property("supports_explicit_chain_indices", &HeTraits::getSupportsExplicitChainIndices,
                   &HeTraits::setSupportsExplicitChainIndices);
  cls.def_property("supports_complex_numbers", &HeTraits::getSupportsComplexNumbers,
                   &HeTraits::setSupportsComplexNumbers);
  cls.def_property("supports_bitwise_operations", &HeTraits::getSupportsBitwiseOperations,
                   &HeTraits::setSupportsBitwiseOperations);
  cls.def_property("is_modular_arithmetic", &HeTraits::getIsModularArithmetic, &HeTraits::setIsModularArithmetic);
  cls.def_property("supports_scaled_encoding", &HeTraits::getSupportsScaledEncoding,
                   &HeTraits::setSupportsScaledEncoding);
  // Floats are refused even in the converting pass (a whole-number float included).
  cls.def_property("arithmetic_modulus", &HeTraits::getArithmeticModulus,
                   py::cpp_function([](HeTraits& t, uint64_t v) { t.setArithmeticModulus(v); }, py::is_method(cls),
                                    py::arg("value").noconvert()));
  cls.def_property("is_debug_empty", &HeTraits::getIsDebugEmpty, &HeTraits::setIsDebugEmpty);
  cls.def_property("supports_decrypt_added_noise", &HeTraits::getSupportsDecryptAddedNoise,
                   &HeTraits::setSupportsDecryptAddedNoise);
  cls.def_property("supports_sec_key_seed", &HeTraits::getSupportsSecKeySeed, &HeTraits::setSupportsSecKeySeed);
  cls.def_property("supports_gpu", &HeTraits::getSupportsGpu, &HeTraits::setSupportsGpu);
  cls.def_property("has_gpu_measures", &HeTraits::getHasGpuMeasures, &HeTraits::setHasGpuMeasures);
  cls.def_property("supports_handle_transparent_ciphertexts", &HeTraits::getSupportsHandleTransparentCiphertexts,
                   &HeTraits::setSupportsHandleTransparentCiphertexts);
}

} // namespace orvane::bindings
