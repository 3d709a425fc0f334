#include "ai/statistic/Statistic.h"

#include "hebase/HeContext.h"
#include "math/tile/CTileTensor.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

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
}

void Statistic::setMetadata(const AnalysisMetadata& md)
{
  checkMetadata(md);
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
}

void Statistic::addData(const CTileTensor& data) { checkData(data); }

void Statistic::requireTwoRows(const AnalysisMetadata& md, const std::string& who)
{
  if (!md.isEmpty() && md.getNumRows() < 2)
    throw std::invalid_argument(who + "::setMetadata() failed: at least 2 rows are needed, while the metadata holds " +
                                std::to_string(md.getNumRows()) + ".");
}

} // namespace orvane
