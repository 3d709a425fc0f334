#include "hebase/utils/SaveableHeader.h"

#include "hebase/utils/BinIoUtils.h"

#include <iostream>
#include <stdexcept>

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

void SaveableHeader::reportMagicNumberError() const
{
  const char* msg = "Input file is corrupt, or not an Orvane file.";
  std::cerr << msg << "\n"
            << "First 4 bytes are " << std::hex << magicNumber << std::dec << ".\n"
            << "Orvane files start with " << std::hex << MAGIC_NUMBER << std::dec << "." << std::endl;
  throw std::runtime_error(msg);
}

void SaveableHeader::reportVersionError() const
{
  const char* msg = "Failed loading object from file: unsupported version.";
  std::cerr << msg << "\nInput file version: ";
  getOrvaneVersion().debugPrint("", VERBOSITY_REGULAR, std::cerr);
  std::cerr << ".\nCurrent version: ";
  ORVANE_CURRENT_VERSION.debugPrint("", VERBOSITY_REGULAR, std::cerr);
  std::cerr << "." << std::endl;
  throw std::runtime_error(msg);
}

void SaveableHeader::reportClassNameError(const std::string& expectedClassName) const
{
  std::cerr << "Loading failed due to a mismatching class name field. Expecting: " << expectedClassName
            << ". Received: " << className << "." << std::flush;
  throw std::runtime_error("loading failed due to a mismatching class name field");
}

void SaveableHeader::reportContextIdError(int expectedContextId) const
{
  std::cerr << "Loading failed due to mismatching contexts.\n"
            << "The input file belongs to context with id " << contextId << ",\n"
            << "while the context in memory has id " << expectedContextId << "." << std::endl;
  throw std::runtime_error("loading failed due to mismatching contexts.");
}

} // namespace orvane
