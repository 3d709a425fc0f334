#include "hebase/BootstrapConfig.h"

#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/JsonWrapper.h"

namespace orvane {

std::streamoff BootstrapConfig::save(std::ostream& stream) const
{
  const std::streampos start = stream.tellp();
  BinIoUtils::writeInt32(stream, nT);
  BinIoUtils::writeBool(stream, supportComplexData);
  BinIoUtils::writeBool(stream, duplicateRealInput);
  BinIoUtils::writeInt32(stream, targetChainIndex);
  BinIoUtils::writeInt32(stream, minChainIndexForBootstrapping);
  BinIoUtils::writeInt32(stream, verbose);
  BinIoUtils::writeBool(stream, loadEncMatrices);
  BinIoUtils::writeBool(stream, storeEncMatrices);
  BinIoUtils::writeBool(stream, slot2coefViaFFT);
  BinIoUtils::writeBool(stream, coef2slotViaFFT);
  BinIoUtils::writeBool(stream, multiplyFactorsInMod);
  BinIoUtils::writeBool(stream, mockSin);
  BinIoUtils::writeBool(stream, mockMod);
  BinIoUtils::writeInt32(stream, static_cast<int32_t>(range));
  return stream.tellp() - start;
}

std::streamoff BootstrapConfig::load(std::istream& stream)
{
  const std::streampos start = stream.tellg();
  nT = BinIoUtils::readInt32(stream);
  supportComplexData = BinIoUtils::readBool(stream);
  duplicateRealInput = BinIoUtils::readBool(stream);
  targetChainIndex = BinIoUtils::readInt32(stream);
  minChainIndexForBootstrapping = BinIoUtils::readInt32(stream);
  verbose = BinIoUtils::readInt32(stream);
  loadEncMatrices = BinIoUtils::readBool(stream);
  storeEncMatrices = BinIoUtils::readBool(stream);
  slot2coefViaFFT = BinIoUtils::readBool(stream);
  coef2slotViaFFT = BinIoUtils::readBool(stream);
  multiplyFactorsInMod = BinIoUtils::readBool(stream);
  mockSin = BinIoUtils::readBool(stream);
  mockMod = BinIoUtils::readBool(stream);
  range = static_cast<BootstrapRange>(BinIoUtils::readInt32(stream));
  return stream.tellg() - start;
}

void BootstrapConfig::toJson(JsonWrapper& jw, const std::string& prefix) const
{
  always_assert(jw.isInitialized());
  jw.setInt(prefix + "target_chain_index", targetChainIndex);
  jw.setInt(prefix + "min_chain_index_for_bootstrapping", minChainIndexForBootstrapping);
}

void BootstrapConfig::fromJson(const JsonWrapper& jw, const std::string& prefix)
{
  always_assert(jw.isInitialized());
  targetChainIndex = jw.getInt(prefix + "target_chain_index");
  minChainIndexForBootstrapping = jw.getInt(prefix + "min_chain_index_for_bootstrapping");
}

bool operator==(const BootstrapConfig& a, const BootstrapConfig& b)
{
  return a.nT == b.nT && a.supportComplexData == b.supportComplexData &&
         a.duplicateRealInput == b.duplicateRealInput && a.targetChainIndex == b.targetChainIndex &&
         a.minChainIndexForBootstrapping == b.minChainIndexForBootstrapping && a.verbose == b.verbose &&
         a.storeEncMatrices == b.storeEncMatrices && a.loadEncMatrices == b.loadEncMatrices &&
         a.range == b.range && a.slot2coefViaFFT == b.slot2coefViaFFT &&
         a.coef2slotViaFFT == b.coef2slotViaFFT && a.multiplyFactorsInMod == b.multiplyFactorsInMod &&
         a.foldFactorsIntoMatrices == b.foldFactorsIntoMatrices && a.mockSin == b.mockSin &&
         a.mockMod == b.mockMod;
}

bool operator!=(const BootstrapConfig& a, const BootstrapConfig& b) { return !(a == b); }

} // namespace orvane
