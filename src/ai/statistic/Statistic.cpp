#include "ai/statistic/Statistic.h"

#include "hebase/HeContext.h"
#include "hebase/utils/MemoryUtils.h"
#include "math/tile/CTileTensor.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace orvane {

Statistic::Statistic(const HeContext& heVal) : he(&heVal), heOwner(heVal.getSharedOwner()), metadata(heVal) {}

Statistic::~Statistic() = default;

void Statistic::init(const nlohmann::json& /*config*/) {}

void Statistic::checkMetadata(const AnalysisMetadata& md) const
{
  if (!metadata.isEmpty())
    throw std::runtime_error("Statistic::setMetadata() may only be called once.");
  metadata.verifySameContextId(md);
  if (&md.getHeContext() != he)
    throw std::invalid_argument("operand belongs to another context");
  if (!md.isEmpty())
    requireDepth(md, he->getTopChainIndex(), "set the metadata", "the context's top chain index is");
}

void Statistic::checkMemory(const AnalysisMetadata& md, const UsableMemory& usable) const
{
  if (md.isEmpty())
    return;
  StatisticMemory memory = estimateMemory(md);
  memory.addChunk(md);
  memory.requireFits(md.getSum(0), usable, "set the metadata");
}

void Statistic::setMetadata(const AnalysisMetadata& md)
{
  checkMetadata(md);
  checkMemory(md, MemoryUtils::getUsableMemory());
  metadata = md;
}

void Statistic::checkData(const CTileTensor& data) const
{
  if (metadata.isEmpty())
    throw std::runtime_error("Statistic::setMetadata() must be called before Statistic::addData().");
  const TTShape shape = data.getShape();
  if (shape.getNumDims() != 2)
    shape.reportError("Can't add data to statistic: 2D data is expected", -1);
  if (shape.getDim(1).getTileSize() != 1)
    shape.reportError("Can't add data to statistic: the tile size of the second dimension is expcted to be 1", 1);
  if (&data.getHeContext() != he)
    throw std::invalid_argument("Can't add data to statistic: the data belongs to another context");
  data.validatePacked();
  // A chunk of fewer columns would fail half-way; one of more would be cut without a word.
  if (shape.getDim(1).getOriginalSize() != metadata.getNumColumns())
    shape.reportError("Can't add data to statistic: the data has " + std::to_string(shape.getDim(1).getOriginalSize()) +
                          " columns, while the metadata has " + std::to_string(metadata.getNumColumns()),
                      1);
  requireDepth(metadata, data.getChainIndex(), "add data to statistic", "the data are at chain index");
}

void Statistic::addData(const CTileTensor& data) { checkData(data); }

void Statistic::requireDepth(const AnalysisMetadata& md, int available, const std::string& action,
                             const std::string& what) const
{
  const int needed = getRequiredDepth(md);
  if (available >= needed || he->getAutomaticBootstrapping())
    return;
  const std::string context = "at " + std::to_string(he->slotCount()) + " slots";
  throw std::invalid_argument(
      "Can't " + action + ": " + describeRequiredDepth(md) + ", while " + what + " " + std::to_string(available) +
      " (" +
      (available == he->getTopChainIndex()
           ? context
           : "the context's top chain index is " + std::to_string(he->getTopChainIndex()) + ", " + context) +
      "). Create the context with a multiplication depth of at least " + std::to_string(needed) +
      " and encrypt the data at its top chain index.");
}

int Statistic::getMaxRowTiles(const AnalysisMetadata& md) const
{
  const int64_t rows = std::max<int64_t>(1, static_cast<int64_t>(md.getNumRows()) - (md.getNumChunks() - 1));
  return static_cast<int>((rows + he->slotCount() - 1) / he->slotCount());
}

int Statistic::getTotalRowTiles(const AnalysisMetadata& md) const
{
  const int64_t rows = md.getNumRows();
  const int64_t tiles = (rows + he->slotCount() - 1) / he->slotCount() + md.getNumChunks() - 1;
  return static_cast<int>(std::max<int64_t>(1, std::min(rows, tiles)));
}

void Statistic::requireTwoRows(const AnalysisMetadata& md, const std::string& who)
{
  if (!md.isEmpty() && md.getNumRows() < 2)
    throw std::invalid_argument(who + "::setMetadata() failed: at least 2 rows are needed, while the metadata holds " +
                                std::to_string(md.getNumRows()) + ".");
}

} // namespace orvane
