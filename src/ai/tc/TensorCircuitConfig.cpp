/*
 * Compares a tensor circuit's settings and moves them to and from a binary stream with a fixed
 * field order. The stream holds no field names, so save and load must list the same fields in the
 * same order and width; a change to one needs the same change in the other. A new field also
 * belongs in operator==, or configurations that differ in it compare equal.
 */
#include "ai/tc/TensorCircuitConfig.h"

#include "hebase/utils/BinIoUtils.h"

namespace orvane {

bool TensorCircuitConfig::operator==(const TensorCircuitConfig& other) const
{
  return verbosity == other.verbosity && channelsLast == other.channelsLast && reservedFlag1 == other.reservedFlag1 &&
         reservedFlag2 == other.reservedFlag2 && reservedFlag3 == other.reservedFlag3 &&
         reservedOptionalFlag == other.reservedOptionalFlag && reservedOptionalInt == other.reservedOptionalInt &&
         plainPolyActivationCoeffsInEncryptedNn == other.plainPolyActivationCoeffsInEncryptedNn &&
         plainBatchNormInEncryptedNn == other.plainBatchNormInEncryptedNn && reservedFlag4 == other.reservedFlag4 &&
         modelMode == other.modelMode && isEncryptedMode == other.isEncryptedMode &&
         reservedFlag5 == other.reservedFlag5 && reservedInt == other.reservedInt;
}

std::streamoff TensorCircuitConfig::save(std::ostream& stream) const
{
  const std::streamoff start = stream.tellp();
  BinIoUtils::writeInt32(stream, verbosity);
  BinIoUtils::writeBool(stream, channelsLast);
  BinIoUtils::writeBool(stream, reservedFlag1);
  BinIoUtils::writeBool(stream, reservedFlag2);
  BinIoUtils::writeBool(stream, reservedFlag3);
  // The presence byte tells load whether a value follows. An empty optional takes up this byte
  // alone, so the length of the record varies.
  BinIoUtils::writeBool(stream, reservedOptionalFlag.has_value());
  if (reservedOptionalFlag)
    BinIoUtils::writeBool(stream, *reservedOptionalFlag);
  BinIoUtils::writeBool(stream, reservedOptionalInt.has_value());
  if (reservedOptionalInt)
    BinIoUtils::writeInt32(stream, *reservedOptionalInt);
  BinIoUtils::writeBool(stream, reservedFlag4);
  BinIoUtils::writeString(stream, modelMode);
  BinIoUtils::writeBool(stream, isEncryptedMode);
  BinIoUtils::writeBool(stream, reservedFlag5);
  // These two flags are stored after reservedFlag5 although the class declares them before
  // reservedFlag4. The stream order is what load depends on, not the declaration order.
  BinIoUtils::writeBool(stream, plainPolyActivationCoeffsInEncryptedNn);
  BinIoUtils::writeBool(stream, plainBatchNormInEncryptedNn);
  BinIoUtils::writeInt32(stream, reservedInt);
  return static_cast<std::streamoff>(stream.tellp()) - start;
}

std::streamoff TensorCircuitConfig::load(std::istream& stream)
{
  const std::streamoff start = stream.tellg();
  // Reading into a fresh object means a throw halfway leaves *this untouched, and an optional
  // marked absent ends up empty instead of keeping an earlier value.
  TensorCircuitConfig loaded;
  loaded.verbosity = BinIoUtils::readInt32(stream);
  loaded.channelsLast = BinIoUtils::readBool(stream);
  loaded.reservedFlag1 = BinIoUtils::readBool(stream);
  loaded.reservedFlag2 = BinIoUtils::readBool(stream);
  loaded.reservedFlag3 = BinIoUtils::readBool(stream);
  if (BinIoUtils::readBool(stream))
    loaded.reservedOptionalFlag = BinIoUtils::readBool(stream);
  if (BinIoUtils::readBool(stream))
    loaded.reservedOptionalInt = BinIoUtils::readInt32(stream);
  loaded.reservedFlag4 = BinIoUtils::readBool(stream);
  // The limit passed is 10241, one above the longest accepted mode of 10240 characters.
  loaded.modelMode = BinIoUtils::readString(stream, MAX_LOADED_MODE_LENGTH + 1);
  loaded.isEncryptedMode = BinIoUtils::readBool(stream);
  loaded.reservedFlag5 = BinIoUtils::readBool(stream);
  loaded.plainPolyActivationCoeffsInEncryptedNn = BinIoUtils::readBool(stream);
  loaded.plainBatchNormInEncryptedNn = BinIoUtils::readBool(stream);
  loaded.reservedInt = BinIoUtils::readInt32(stream);
  *this = std::move(loaded);
  return static_cast<std::streamoff>(stream.tellg()) - start;
}

} // namespace orvane
