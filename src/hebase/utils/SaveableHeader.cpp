#include "hebase/utils/SaveableHeader.h"

#include "hebase/utils/BinIoUtils.h"

#include <sstream>
#include <stdexcept>
#include <string>

namespace orvane {

SaveableHeader::SaveableHeader(const std::string& className, int contextId)
    : version(ORVANE_CURRENT_VERSION.getPacked()), className(className), contextId(contextId)
{}

SaveableHeader::SaveableHeader(std::istream& in)
{
  magicNumber = BinIoUtils::readUint32(in);
  version = BinIoUtils::readUint32(in);
  verifyMagicNumberAndVersion();
  className = BinIoUtils::readString(in, maxClassNameLength);
  contextId = BinIoUtils::readInt32(in);
}

void SaveableHeader::save(std::ostream& out) const
{
  BinIoUtils::writeUint32(out, magicNumber);
  BinIoUtils::writeUint32(out, version);
  BinIoUtils::writeString(out, className);
  BinIoUtils::writeInt32(out, contextId);
}

OrvaneVersion SaveableHeader::getOrvaneVersion() const { return OrvaneVersion(version); }

bool SaveableHeader::isVersionSupported() const { return getOrvaneVersion() == ORVANE_CURRENT_VERSION; }

void SaveableHeader::verifyMagicNumberAndVersion() const
{
  if (magicNumber != MAGIC_NUMBER)
    reportMagicNumberError();
  if (!isVersionSupported())
    reportVersionError();
}

// Each report says everything in its exception and prints nothing: the short statement first,
// then what was found and what was expected.

void SaveableHeader::reportMagicNumberError() const
{
  std::ostringstream msg;
  msg << "Input file is corrupt, or not an Orvane file. First 4 bytes are " << std::hex << magicNumber
      << ". Orvane files start with " << MAGIC_NUMBER << ".";
  throw std::runtime_error(msg.str());
}

void SaveableHeader::reportVersionError() const
{
  std::ostringstream msg;
  msg << "Failed loading object from file: unsupported version. Input file version: ";
  getOrvaneVersion().debugPrint("", VERBOSITY_REGULAR, msg);
  msg << ". Current version: ";
  ORVANE_CURRENT_VERSION.debugPrint("", VERBOSITY_REGULAR, msg);
  msg << ".";
  throw std::runtime_error(msg.str());
}

void SaveableHeader::reportClassNameError(const std::string& expectedClassName) const
{
  throw std::runtime_error("loading failed due to a mismatching class name field. Expecting: " + expectedClassName +
                           ". Received: " + className + ".");
}

void SaveableHeader::reportContextIdError(int expectedContextId) const
{
  throw std::runtime_error("loading failed due to mismatching contexts. The input file belongs to context with id " +
                           std::to_string(contextId) + ", while the context in memory has id " +
                           std::to_string(expectedContextId) + ".");
}

} // namespace orvane
