/*
 * Builds packing mode names and recognises them by prefix. Both sides use the same constants, so a
 * name built here passes the test of its own mode.
 */
#include "ai/nn/modes/NeuralNetModes.h"

namespace orvane {

namespace {

// modesNumberedName returns base for -1, else base + "_" + n + "D".
std::string modesNumberedName(const std::string& base, int n)
{
  // Only -1 gives the bare constant; n is not checked otherwise, so 0 yields "regular_0D".
  return n == -1 ? base : base + "_" + std::to_string(n) + "D";
}

} // namespace

// Initialisation order between source files is not fixed, so static objects elsewhere should not
// read these constants while being constructed.
const std::string NeuralNetModes::regular = "regular";
const std::string NeuralNetModes::convImageToCol = "conv_image_to_col";
const std::string NeuralNetModes::convInterExtSizePlan = "conv_inter_ext_size_plan";
const std::string NeuralNetModes::convInternalStride = "conv_internal_stride";
const std::string NeuralNetModes::convInternalStrideFlattening = "conv_internal_stride_flattening";

std::string NeuralNetModes::getRegularName(int n) { return modesNumberedName(regular, n); }

std::string NeuralNetModes::getConvInterExtSizePlanName(int n) { return modesNumberedName(convInterExtSizePlan, n); }

std::string NeuralNetModes::getConvInternalStrideName(int n) { return modesNumberedName(convInternalStride, n); }

std::string NeuralNetModes::getConvInternalStrideFlatteningName(int n)
{
  return modesNumberedName(convInternalStrideFlattening, n);
}

bool NeuralNetModes::isRegular(const std::string& name) { return name.starts_with(regular); }

bool NeuralNetModes::isConvInterExtSizePlan(const std::string& name) { return name.starts_with(convInterExtSizePlan); }

// This constant and convInterExtSizePlan share just the start "conv_inter", so no name passes both
// tests.
bool NeuralNetModes::isConvInternalStride(const std::string& name) { return name.starts_with(convInternalStride); }

bool NeuralNetModes::isConvInternalStrideFlattening(const std::string& name)
{
  // Code that must tell the two stride modes apart has to ask this narrower test first.
  return name.starts_with(convInternalStrideFlattening);
}

} // namespace orvane
