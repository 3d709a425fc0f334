/*
 * Stores and restores bootstrapping settings in two forms, a full binary body and a short JSON
 * form with two chain indexes. The binary form has no field names or tags, so save and load must
 * handle the same fields in the same order. Both readers check the chain indexes and change the
 * object after everything has been read and accepted, which leaves it as it was when they throw.
 * One setting, foldFactorsIntoMatrices, is in neither form yet still counts in comparisons.
 */
#include "hebase/BootstrapConfig.h"

#include "hebase/LoadLimits.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/JsonWrapper.h"

namespace orvane {

// The body is five 32-bit integers and nine booleans, 5 * 4 + 9 * 1 = 29 bytes. Adding, removing
// or reordering a field changes the format and needs the same change in load.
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
  // The byte count is the difference of two stream positions, so the stream must support tellp.
  return stream.tellp() - start;
}

std::streamoff BootstrapConfig::load(std::istream& stream)
{
  using load_limits::checkRange;
  constexpr const char* WHO = "BootstrapConfig.load";
  const std::streampos start = stream.tellg();
  // Read into a copy and commit only a complete, valid configuration.
  BootstrapConfig loaded = *this;
  // From here the reads mirror the writes in save one for one. foldFactorsIntoMatrices is not
  // among them and keeps the value copied from this object.
  loaded.nT = BinIoUtils::readInt32(stream);
  loaded.supportComplexData = BinIoUtils::readBool(stream);
  loaded.duplicateRealInput = BinIoUtils::readBool(stream);
  loaded.targetChainIndex = BinIoUtils::readInt32(stream);
  // The final true admits -1, the value for an index left to the evaluator, besides 0 up to
  // MAX_CHAIN_INDEX.
  checkRange(WHO, "target chain index", loaded.targetChainIndex, 0, load_limits::MAX_CHAIN_INDEX, true);
  loaded.minChainIndexForBootstrapping = BinIoUtils::readInt32(stream);
  checkRange(WHO, "minimal chain index for bootstrapping", loaded.minChainIndexForBootstrapping, 0,
             load_limits::MAX_CHAIN_INDEX, true);
  loaded.verbose = BinIoUtils::readInt32(stream);
  loaded.loadEncMatrices = BinIoUtils::readBool(stream);
  loaded.storeEncMatrices = BinIoUtils::readBool(stream);
  loaded.slot2coefViaFFT = BinIoUtils::readBool(stream);
  loaded.coef2slotViaFFT = BinIoUtils::readBool(stream);
  loaded.multiplyFactorsInMod = BinIoUtils::readBool(stream);
  loaded.mockSin = BinIoUtils::readBool(stream);
  loaded.mockMod = BinIoUtils::readBool(stream);
  loaded.range = static_cast<BootstrapRange>(BinIoUtils::readInt32(stream));
  *this = loaded;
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
  constexpr const char* WHO = "BootstrapConfig.from_json";
  const int target = jw.getInt(prefix + "target_chain_index");
  load_limits::checkRange(WHO, "target chain index", target, 0, load_limits::MAX_CHAIN_INDEX, true);
  const int minIndex = jw.getInt(prefix + "min_chain_index_for_bootstrapping");
  load_limits::checkRange(WHO, "minimal chain index for bootstrapping", minIndex, 0, load_limits::MAX_CHAIN_INDEX,
                          true);
  // Both values have passed their checks by now, so a bad second key cannot leave the first one
  // already replaced.
  targetChainIndex = target;
  minChainIndexForBootstrapping = minIndex;
}

// A configuration saved with foldFactorsIntoMatrices false and loaded into a default object
// compares unequal, because the loaded object keeps its default true. A new field must be added
// here as well, or differences in it go unnoticed.
bool operator==(const BootstrapConfig& a, const BootstrapConfig& b)
{
  return a.nT == b.nT && a.supportComplexData == b.supportComplexData && a.duplicateRealInput == b.duplicateRealInput &&
         a.targetChainIndex == b.targetChainIndex &&
         a.minChainIndexForBootstrapping == b.minChainIndexForBootstrapping && a.verbose == b.verbose &&
         a.storeEncMatrices == b.storeEncMatrices && a.loadEncMatrices == b.loadEncMatrices && a.range == b.range &&
         a.slot2coefViaFFT == b.slot2coefViaFFT && a.coef2slotViaFFT == b.coef2slotViaFFT &&
         a.multiplyFactorsInMod == b.multiplyFactorsInMod && a.foldFactorsIntoMatrices == b.foldFactorsIntoMatrices &&
         a.mockSin == b.mockSin && a.mockMod == b.mockMod;
}

bool operator!=(const BootstrapConfig& a, const BootstrapConfig& b) { return !(a == b); }

} // namespace orvane
