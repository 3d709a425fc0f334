#pragma once

#include <string>

namespace orvane {

/// NeuralNetModes names the packing modes of an encrypted network and classifies a mode name.
/// A numbered mode name is the constant, "_", the tile order and "D" ("regular_3D"); the tests
/// are prefix tests, so "conv_internal_stride_flattening_2D" also passes isConvInternalStride.
/// "conv_image_to_col" has no numbered form and no test: it is recognised by equality with
/// convImageToCol. The transformer mode (ModelMode::TRANSFORMER_MODE) is not one of these.
class NeuralNetModes
{
public:
  NeuralNetModes() = delete;

  static const std::string regular;
  static const std::string convImageToCol;
  static const std::string convInterExtSizePlan;
  static const std::string convInternalStride;
  static const std::string convInternalStrideFlattening;

  /// Return the constant for -1, else the constant, "_", n and "D".
  static std::string getRegularName(int n);
  static std::string getConvInterExtSizePlanName(int n);
  static std::string getConvInternalStrideName(int n);
  static std::string getConvInternalStrideFlatteningName(int n);

  /// Return whether name begins with the constant.
  static bool isRegular(const std::string& name);
  static bool isConvInterExtSizePlan(const std::string& name);
  static bool isConvInternalStride(const std::string& name);
  static bool isConvInternalStrideFlattening(const std::string& name);
};

} // namespace orvane
