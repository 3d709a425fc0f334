/*
 * Runs the common course of a statistic over encrypted chunks: the metadata is taken first, then
 * each chunk is checked and added, and the output is handed out once none is missing. Subclasses
 * supply the arithmetic, the depth and the memory estimate through virtual calls. The shared state
 * is the metadata and one flag per chunk in added; the position k that the checks return indexes
 * both lists. The checks are const and throw before anything is stored, so a refused call leaves
 * the statistic as it was.
 */
#include "ai/statistic/Statistic.h"

#include "ai/statistic/AnalysisData.h"
#include "ai/statistic/StatisticMemoryCheck.h"
#include "ai/statistic/StatisticOutput.h"
#include "hebase/HeContext.h"
#include "hebase/utils/MemoryUtils.h"
#include "math/tile/CTileTensor.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

// The raw pointer he serves for identity comparisons and quick access, while heOwner shares in the
// context's ownership. The metadata starts empty but bound to the context, so checkSettings has a
// context id to compare with from the start.
Statistic::Statistic(const HeContext& heVal) : he(&heVal), heOwner(heVal.getSharedOwner()), metadata(heVal) {}

Statistic::~Statistic() = default;

void Statistic::init(const nlohmann::json& /*config*/) {}

// Asks the subclass's output through the pure virtual getOutput, so it must not be called while
// the base constructor runs.
std::string Statistic::getStatisticType() const { return getOutput()->getStatisticType(); }

void Statistic::checkSettings(const AnalysisMetadata& md) const
{
  // Testing for columns rather than for an earlier call lets metadata without columns be replaced
  // later.
  if (!metadata.isEmpty())
    throw std::runtime_error("Statistic.set_metadata() may only be called once. Give the metadata of all the chunks "
                             "in one call (merged with AnalysisMetadata.add), or create a new statistic for other "
                             "data.");
  // Said in the caller's terms: the ids of the two contexts mean nothing to the caller.
  if (md.getContextId() != metadata.getContextId() || &md.getHeContext() != he)
    throw std::invalid_argument(
        "set_metadata: the metadata belongs to another HeContext than the statistics' (the one the "
        "StatisticsCalculator was created with): encrypt the table with that HeContext (AnalysisData(he)."
        "encode_encrypt) and give its get_metadata()");
}

void Statistic::checkLevels(const AnalysisMetadata& md) const
{
  // Metadata without columns announces no work, so the subclass is not asked for a depth.
  if (!md.isEmpty())
    requireDepth(md, he->getTopChainIndex(), "set the metadata", "the context's top chain index is");
}

void Statistic::checkMetadata(const AnalysisMetadata& md) const
{
  // The settings go first, so that getRequiredDepth is only asked about metadata the subclass's
  // checkSettings accepted.
  checkSettings(md);
  checkLevels(md);
}

void Statistic::checkMemory(const AnalysisMetadata& md, const UsableMemory& usable) const
{
  // The estimate is priced with the sum of column 0 as the sample ciphertext, which exists only
  // when there are columns; the emptiness test must therefore stay in front.
  if (md.isEmpty() || estimateMemory(md).fitsIn(md.getSum(0), usable))
    return;
  // The advice is worked out only once the whole estimate does not fit. The estimate is passed on
  // as a function, so that it can be repeated for metadata other than md.
  const std::string advice = getAdviceWhereNoColumnFits(md, usable);
  StatisticMemoryCheck::require([this](const AnalysisMetadata& part) { return estimateMemory(part); }, md, usable,
                                "set the metadata", advice);
}

std::string Statistic::getAdviceWhereNoColumnFits(const AnalysisMetadata& /*metadata*/,
                                                  const UsableMemory& /*usable*/) const
{
  return "";
}

void Statistic::takeMetadata(const AnalysisMetadata& md)
{
  // The flags are allocated before the metadata is replaced: if that allocation fails, the old
  // metadata and its flags still match. The move at the end cannot fail.
  std::vector<bool> none(md.getChunks().size(), false);
  metadata = md;
  added = std::move(none);
}

void Statistic::setMetadata(const AnalysisMetadata& md)
{
  // The order matters: the estimate is made only for metadata that passed the checks, and the
  // state changes last, after everything that may refuse.
  checkMetadata(md);
  checkMemory(md, MemoryUtils::getUsableMemory());
  takeMetadata(md);
}

void Statistic::checkLayout(const CTileTensor& data) const
{
  if (metadata.isEmpty())
    throw std::runtime_error("Statistic.set_metadata() must be called before Statistic.add_data().");
  // The number of dimensions is settled before dimension 1 is read below.
  const TTShape shape = data.getShape();
  if (shape.getNumDims() != 2)
    shape.reportError("Can't add data to statistic: 2D data is expected, and the data has " +
                          std::to_string(shape.getNumDims()) +
                          " dimensions: give the AnalysisData that AnalysisData.encode_encrypt filled, or its "
                          "get_data()",
                      -1);
  if (shape.getDim(1).getTileSize() != 1)
    shape.reportError("Can't add data to statistic: the tile size of the second dimension is " +
                          std::to_string(shape.getDim(1).getTileSize()) +
                          ", expected to be 1 (one column per tile): give the AnalysisData that "
                          "AnalysisData.encode_encrypt filled, or its get_data()",
                      1);
  // Contexts are compared by address, so an equal context held in another object is refused too.
  if (&data.getHeContext() != he)
    throw std::invalid_argument("Can't add data to statistic: the data belongs to another context: encrypt the "
                                "chunk with the HeContext the statistic was created with");
  data.validatePacked();
  // A chunk of fewer columns would fail half-way; one of more would be cut without a word.
  if (shape.getDim(1).getOriginalSize() != metadata.getNumColumns())
    shape.reportError("Can't add data to statistic: the data has " + std::to_string(shape.getDim(1).getOriginalSize()) +
                          " columns, while the metadata has " + std::to_string(metadata.getNumColumns()),
                      1);
}

int Statistic::checkChunk(int rows, const AnalysisChunk* chunk) const
{
  // The chunks still to be added are gathered only for the error messages; the decision below
  // rests on the ids or rows and the flags.
  const std::vector<AnalysisChunk>& chunks = metadata.getChunks();
  std::vector<AnalysisChunk> left;
  for (std::size_t i = 0; i < chunks.size(); ++i)
    if (!added.at(i))
      left.push_back(chunks[i]);
  const std::string prefix = "Can't add data to statistic: ";
  const std::string held = " (the metadata's chunks: " + AnalysisMetadata::describeChunks(chunks) +
                           "; not added yet: " + AnalysisMetadata::describeChunks(left) + ")";
  if (chunk != nullptr) {
    const int k = metadata.findChunk(chunk->id);
    if (k < 0)
      throw std::invalid_argument(prefix + "the data are " + chunk->describe() + ", which the metadata does not hold" +
                                  held + ". Set the metadata merged from the chunks you add.");
    if (added.at(k))
      throw std::invalid_argument(prefix + chunk->describe() + " is already added" + held + ". Add each chunk once.");
    return k;
  }
  // Bare values are told by their rows alone: they are taken for the one chunk of the metadata
  // of those rows, and refused where several chunks hold as many rows, added or not (the values
  // of one of them, given twice, would be taken for the other).
  std::vector<AnalysisChunk> alike;
  // With chunks of 100, 100 and 50 rows, values of 50 rows give k = 2, while values of 100 rows
  // are refused even after one of the two is added. Past the test on alike, k is the single match
  // or -1.
  int k = -1;
  for (std::size_t i = 0; i < chunks.size(); ++i)
    if (chunks[i].rows == rows) {
      alike.push_back(chunks[i]);
      k = static_cast<int>(i);
    }
  if (alike.size() > 1)
    throw std::invalid_argument(prefix + std::to_string(alike.size()) + " chunks of the metadata hold " +
                                std::to_string(rows) + " rows (" + AnalysisMetadata::describeChunks(alike) +
                                "), which values alone cannot tell apart. Add each chunk as its AnalysisData "
                                "(add_data(data), not add_data(data.get_data())): its chunk's id tells which it is.");
  if (k >= 0 && !added.at(k))
    return k;
  throw std::invalid_argument(prefix + "the data hold " + std::to_string(rows) +
                              " rows, while no chunk of the metadata that is not added yet holds " +
                              std::to_string(rows) + held +
                              ". Add the chunks whose metadata was merged, each once (an AnalysisData "
                              "is told by its chunk's id).");
}

int Statistic::checkDataOf(const CTileTensor& data, const AnalysisChunk* chunk) const
{
  // The layout check comes first because the row count is read from dimension 0 and the chunk
  // lookup needs the metadata set. The depth comes last, against the chain index of the data
  // rather than the context's.
  checkLayout(data);
  const int rows = data.getShape().getDim(0).getOriginalSize();
  // An AnalysisData's values hold its chunk's rows (encodeEncrypt and its load keep them so).
  const int k = checkChunk(rows, chunk);
  requireDepth(metadata, data.getChainIndex(), "add data to statistic", "the data are at chain index");
  return k;
}

int Statistic::checkData(const CTileTensor& data) const { return checkDataOf(data, nullptr); }

int Statistic::checkData(const AnalysisData& data) const
{
  const std::vector<AnalysisChunk>& chunks = data.getMetadata().getChunks();
  // Exactly one chunk is required, because its id is what checkChunk looks up; metadata merged
  // from several chunks is refused as well.
  if (chunks.size() != 1)
    throw std::invalid_argument("Can't add data to statistic: the data hold no encrypted chunk: fill it with "
                                "AnalysisData.encode_encrypt (or load it) before adding it");
  return checkDataOf(data.getData(), &chunks[0]);
}

void Statistic::addData(const CTileTensor& data)
{
  // The flag is set only after addChunk returns. If addChunk throws, the chunk still counts as
  // missing and can be given again.
  const int k = checkData(data);
  addChunk(data);
  added.at(k) = true;
}

void Statistic::addData(const AnalysisData& data)
{
  const int k = checkData(data);
  addChunk(data.getData());
  added.at(k) = true;
}

std::shared_ptr<StatisticOutput> Statistic::compute() const
{
  // Without chunks nothing is missing, and the output is returned as it stands.
  const std::vector<AnalysisChunk>& chunks = metadata.getChunks();
  std::vector<AnalysisChunk> missing;
  int64_t addedRows = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (added.at(i))
      addedRows += chunks[i].rows;
    else
      missing.push_back(chunks[i]);
  }
  if (!missing.empty()) {
    const std::size_t done = chunks.size() - missing.size();
    // In this block added names the message text and hides the member flags. For chunks of 100, 50
    // and 50 rows with the first two added, it reads "2 chunks of 150 rows are added".
    const std::string added = done == 0
                                  ? "none is added"
                                  : std::to_string(done) + (done == 1 ? " chunk of " : " chunks of ") +
                                        std::to_string(addedRows) + (done == 1 ? " rows is added" : " rows are added");
    throw std::runtime_error("Can't compute the " + getStatisticType() + ": the metadata describes " +
                             std::to_string(chunks.size()) + (chunks.size() == 1 ? " chunk" : " chunks") + " of " +
                             std::to_string(metadata.getNumRows()) + " rows in all, of which " + added +
                             "; missing: " + AnalysisMetadata::describeChunks(missing) +
                             ". Add every chunk whose metadata was merged, or set the metadata merged from the "
                             "chunks you add.");
  }
  return getOutput();
}

void Statistic::requireDepth(const AnalysisMetadata& md, int available, const std::string& action,
                             const std::string& what) const
{
  const int needed = getRequiredDepth(md);
  // Equality is enough: needing 3 levels, chain index 3 passes and 2 is refused unless the context
  // bootstraps automatically.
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
  // Each other chunk takes at least one row, which bounds the largest. For 10 rows in 3 chunks at
  // 4 slots, it has at most 8 rows, hence (8 + 3) / 4 = 2 tiles. The floor of 1 covers metadata
  // without rows.
  const int64_t rows = std::max<int64_t>(1, static_cast<int64_t>(md.getNumRows()) - (md.getNumChunks() - 1));
  return static_cast<int>((rows + he->slotCount() - 1) / he->slotCount());
}

int Statistic::getTotalRowTiles(const AnalysisMetadata& md) const
{
  const int64_t rows = md.getNumRows();
  // Each chunk beyond the first can add one partly filled tile: 10 rows in 3 chunks at 4 slots
  // give 3 + 2 = 5 as an upper bound. A tile holds at least one row, so the row count caps it: 5
  // chunks of one row give 2 + 4 = 6, cut to 5.
  const int64_t tiles = (rows + he->slotCount() - 1) / he->slotCount() + md.getNumChunks() - 1;
  return static_cast<int>(std::max<int64_t>(1, std::min(rows, tiles)));
}

void Statistic::requireTwoRows(const AnalysisMetadata& md, const std::string& who)
{
  // With one row the divisor n - 1 would be 0; two rows are the least that make it positive.
  if (!md.isEmpty() && md.getNumRows() < 2)
    throw std::invalid_argument("set_metadata: at least 2 rows are needed for " + who + ", while the metadata holds " +
                                std::to_string(md.getNumRows()) + (md.getNumRows() == 1 ? " row" : " rows") +
                                ": encrypt a table of 2 rows or more (AnalysisData.encode_encrypt) and give its "
                                "get_metadata(), or leave " +
                                who + " out of the statistics");
}

} // namespace orvane
