/*
 * Stores and restores the settings of a network and defines the process-wide trace level, which is
 * not part of the body. Fields have no tags, so load must mirror save's order, including the
 * presence byte that decides whether an optional's value follows.
 */
#include "ai/tc/NeuralNetConfig.h"

#include "hebase/utils/BinIoUtils.h"

#include <istream>
#include <ostream>
#include <stdexcept>
#include <string>

namespace orvane {

int NeuralNetConfig::verbosity = 0;

int64_t NeuralNetConfig::save(std::ostream& stream) const
{
  const std::streamoff start = stream.tellp();
  BinIoUtils::writeBool(stream, channelsLast);
  BinIoUtils::writeBool(stream, clearForPhysicalPadding);
  BinIoUtils::writeDouble(stream, overflowMargin);
  // With both optionals empty the body is 2 + 8 + 2 + 3 = 15 bytes; a set normalizePolyActivation
  // adds 1 and a set polyActivationEvalType adds 4.
  BinIoUtils::writeBool(stream, normalizePolyActivation.has_value());
  if (normalizePolyActivation)
    BinIoUtils::writeBool(stream, *normalizePolyActivation);
  BinIoUtils::writeBool(stream, polyActivationEvalType.has_value());
  if (polyActivationEvalType)
    BinIoUtils::writeInt32(stream, static_cast<int32_t>(*polyActivationEvalType));
  BinIoUtils::writeBool(stream, useConvInternalStride);
  BinIoUtils::writeBool(stream, extraLowMemory);
  BinIoUtils::writeBool(stream, fitMode);
  return static_cast<std::streamoff>(stream.tellp()) - start;
}

int64_t NeuralNetConfig::load(std::istream& stream)
{
  const std::streamoff start = stream.tellg();
  // Starting from the current settings, not the defaults, is what lets an absent optional keep its
  // value.
  NeuralNetConfig loaded = *this;
  loaded.channelsLast = BinIoUtils::readBool(stream);
  loaded.clearForPhysicalPadding = BinIoUtils::readBool(stream);
  loaded.overflowMargin = BinIoUtils::readDouble(stream);
  if (BinIoUtils::readBool(stream))
    loaded.normalizePolyActivation = BinIoUtils::readBool(stream);
  if (BinIoUtils::readBool(stream)) {
    const int32_t type = BinIoUtils::readInt32(stream);
    // The range is tested before the cast so that no undefined enumerator gets in; the bounds rely
    // on these two being the lowest and highest.
    if (type < static_cast<int32_t>(PATERSONSTOCKMAYER) || type > static_cast<int32_t>(NUMERICAL_STABILITY))
      throw std::runtime_error("Invalid polynomial activation evaluation type " + std::to_string(type) +
                               " in a saved network configuration");
    loaded.polyActivationEvalType = static_cast<EvalType>(type);
  }
  loaded.useConvInternalStride = BinIoUtils::readBool(stream);
  loaded.extraLowMemory = BinIoUtils::readBool(stream);
  loaded.fitMode = BinIoUtils::readBool(stream);
  *this = loaded;
  return static_cast<std::streamoff>(stream.tellg()) - start;
}

} // namespace orvane
