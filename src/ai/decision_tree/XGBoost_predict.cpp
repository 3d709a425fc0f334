// XGBoost prediction: the input tile tensor split into per-block maps, every tree's output summed
// per class (from memory or one stored tree at a time), the output tile tensor.

#include "ai/decision_tree/XGBoost.h"

#include "ai/decision_tree/DTree.h"
#include "ai/decision_tree/DTreeCache.h"
#include "ai/decision_tree/DTreeNode.h"
#include "ai/decision_tree/XGBoostIoEncoderImpl.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/MemoryUtils.h"
#include "hebase/utils/OrvaneTimer.h"
#include "hebase/utils/SaveableHeader.h"
#include "hebase/utils/Storage.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/EncryptedData.h"

#include <iostream>
#include <stdexcept>
#include <utility>

namespace orvane {

// The features manager is passed as a raw pointer, which is null after a load, as takeCommon
// resets it.
void XGBoost::validatePredictData(const EncryptedData& inputs) const
{
  XGBoostIoEncoderImpl::validatePackingRecord(inputs.getValuesRecord(), usedFeatures, featuresManager.get());
}

std::vector<std::shared_ptr<CTileTensor>> XGBoost::predictImpl(const CTensors& inputs) const
{
  always_assert(inputs.size() == 1);
  // Blocks count whole tiles only, so the true number of samples is kept here for the output's
  // shape.
  const int n = inputs[0]->getShape().getDim(0).getOriginalSize();
  std::vector<std::map<std::string, CTile>> maps;
  parseInput(maps, *inputs[0]);
  const std::vector<std::vector<CTile>> results = predict(maps);
  std::shared_ptr<CTileTensor> out;
  parseOutput(out, results, n);
  return {out};
}

// Builds one map per block, from variable name to the tile holding that feature for the block's
// samples. The result is moved to out at the end, so a refused input leaves out untouched.
void XGBoost::parseInput(std::vector<std::map<std::string, CTile>>& out, const CTileTensor& input) const
{
  const TTShape& shape = input.getShape();
  DTree::validateTreeTileLayout(shape, he->slotCount());
  input.validatePacked();
  // A wider input would be read column by column as the wrong features.
  if (shape.getDim(1).getOriginalSize() != static_cast<int>(usedFeatures.size()))
    throw std::invalid_argument("XGBoost: expecting an input of " + std::to_string(usedFeatures.size()) +
                                " used features, given " + std::to_string(shape.getDim(1).getOriginalSize()));
  const int blocks = shape.getDim(0).getExternalSize();
  std::vector<std::map<std::string, CTile>> maps(blocks);
  // p is the column in the input, not the feature's number. With used features {2, 7}, column 0 is
  // feature 2 and column 1 is feature 7.
  int p = 0;
  for (int feature : usedFeatures) {
    const std::string key = DTreeNode::variableNameOf(feature);
    for (int k = 0; k < blocks; ++k)
      if (maps[k].count(key) == 0)
        maps[k].emplace(key, input.getTileByFlatIndex(static_cast<int>(input.tileIndsToFlatInd({k, p}))));
    ++p;
  }
  out = std::move(maps);
}

// Returns one tile per class and block, indexed [class][block], each the sum of that class's
// trees. All returned tiles are brought to the same chain index.
std::vector<std::vector<CTile>> XGBoost::predict(const std::vector<std::map<std::string, CTile>>& inputs) const
{
  validateInit();
  if (isOutputStorageAttached())
    throw std::runtime_error("HeModel.predict: this model wrote its trees to its output storage "
                             "(attach_output_storage) and holds none to predict with: attach that storage for input "
                             "to a new model (attach_input_storage), load it and predict with that model");
  if (!cache || !evaluator)
    throw std::logic_error("HeModel.predict: the XGBoost model has no comparison cache or node evaluator");
  // The method is const but clears and fills the shared cache; two calls at once would mix results
  // of different inputs.
  const std::lock_guard<std::mutex> lock(predictMutex);
  const int blocks = static_cast<int>(inputs.size());
  int lowestChainIndex = getBaseChainIndex();
  // The tiles start empty, and addTreeContribution reads an empty tile as "no tree added yet".
  std::vector<std::vector<CTile>> results(numClasses, std::vector<CTile>(blocks, CTile(*he)));
  for (int k = 0; k < blocks; ++k) {
    // Cached results hold for one block's inputs only. Trees of the same block may share them, the
    // next block must not.
    cache->clearResults();
    if (isInputStorageAttached()) {
      const int count = static_cast<int>(treeBufferNames.size());
      // Only one stored tree is in memory at a time, at the price of reading it again for each
      // block: 100 trees and 3 blocks make 300 reads.
      for (int t = 0; t < count; ++t) {
        int c = 0;
        const std::shared_ptr<DTree> tree = readStoredTree(treeBufferNames[t], c);
        addTreeContribution(results, lowestChainIndex, *tree, inputs[k], c, k);
        reportStats(*tree, t, count, k, blocks);
      }
    } else {
      for (int c = 0; c < static_cast<int>(trees.size()); ++c)
        for (const std::shared_ptr<DTree>& tree : trees[c])
          addTreeContribution(results, lowestChainIndex, *tree, inputs[k], c, k);
    }
  }
  cache->clearResults();

  // A class without trees scores zero, as in the plain model.
  const Encoder encoder(*he);
  // This needs a second pass, because the lowest chain index is known only after the last tree of
  // the last block.
  for (std::vector<CTile>& resultsOfClass : results)
    for (CTile& tile : resultsOfClass) {
      if (tile.isEmpty())
        encoder.encodeEncrypt(tile, std::vector<double>(), lowestChainIndex);
      tile.setChainIndex(lowestChainIndex);
    }
  return results;
}

// A tree buffer holds the class index, then the header, then the tree's body. The class comes from
// the buffer, not from its name, and classIndex is set only once the tree has loaded.
std::shared_ptr<DTree> XGBoost::readStoredTree(const std::string& name, int& classIndex) const
{
  std::unique_ptr<Buffer> buffer = getInputStorage()->openForRead(name);
  std::istream& in = buffer->in();
  const int32_t c = BinIoUtils::readInt32(in);
  if (c < 0 || c >= numClasses)
    throw std::runtime_error("XGBoost: tree buffer " + name + " holds class index " + std::to_string(c) +
                             ", outside [0, " + std::to_string(numClasses) + ")");
  const SaveableHeader header(in);
  if (header.className != "DTree")
    throw std::runtime_error(SaveableHeader::describeUnexpectedPart("DTree", header.className));
  auto tree = std::make_shared<DTree>(*he);
  tree->loadAfterLoadingHeader(in, header);
  buffer->close();
  classIndex = c;
  return tree;
}

// The output's chain index is taken before the output may be moved into the target. The first tree
// of a class supplies the tile and later ones are added to it.
void XGBoost::addTreeContribution(std::vector<std::vector<CTile>>& results, int& lowestChainIndex, DTree& tree,
                                  const std::map<std::string, CTile>& input, int classIndex, int blockIndex) const
{
  tree.setCache(cache);
  CTile output(*he);
  tree.predict(output, input, evaluator);
  lowestChainIndex = std::min(lowestChainIndex, output.getChainIndex());
  CTile& target = results.at(classIndex).at(blockIndex);
  if (target.isEmpty())
    target = std::move(output);
  else
    target.add(output);
}

void XGBoost::parseOutput(std::shared_ptr<CTileTensor>& out, const std::vector<std::vector<CTile>>& results,
                          int n) const
{
  std::vector<CTile> tiles;
  // The tiles go in class by class: for 2 classes and 3 blocks, the three blocks of class 0, then
  // those of class 1.
  for (const std::vector<CTile>& resultsOfClass : results)
    tiles.insert(tiles.end(), resultsOfClass.begin(), resultsOfClass.end());
  // Each tile holds one class for slotCount samples. With 8192 slots and n = 10000, a class takes
  // 2 tiles and the last 6384 slots are unused. Those slots can hold tree output for no real
  // sample, so they are marked unknown, not zero.
  TTShape shape({he->slotCount(), 1});
  shape.getDim(0).setOriginalSize(n);
  shape.getDim(1).setOriginalSize(static_cast<int>(results.size()));
  shape.setAllUnusedSlotsUnknown();
  out = std::make_shared<CTileTensor>(CTileTensor::internalCreateFromCTileVector(*he, shape, tiles));
}

// Called only for trees read from storage; both positions count from 0 and are printed from 1.
void XGBoost::reportStats(const DTree& tree, int treePosition, int treeCount, int blockIndex, int blockCount) const
{
  if (!isVerbose())
    return;
  OrvaneTimer::printMeasuresSummary(std::cout);
  std::cout << "Finished tree evaluation " << treePosition + 1 << " / " << treeCount << " for batch " << blockIndex + 1
            << " / " << blockCount << std::endl;
  std::cout << "Cache: size=" << cache->getEntries().size() << std::endl;
  tree.printPredictStats();
  MemoryUtils::printMemoryStatus("", std::cout);
}

} // namespace orvane
