// DTree: construction from a plain tree or a tree JSON file, the model mode, the encoder, and the
// reports.

#include "ai/decision_tree/DTree.h"

#include "ai/decision_tree/DTreeCache.h"
#include "ai/decision_tree/DTreeFeaturesManager.h"
#include "ai/decision_tree/DTreeLeaf.h"
#include "ai/decision_tree/DTreeNodeEvaluator.h"
#include "ai/decision_tree/DTreePlain.h"
#include "ai/decision_tree/XGBoostIoEncoderImpl.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/utils/FileInputStream.h"
#include "hebase/utils/FileUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "math/functions/FunctionEvaluator.h"
#include "math/functions/FunctionLevels.h"
#include "math/tensor/DoubleTensor.h"

#include <algorithm>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <utility>

namespace orvane {

namespace {

// Static initialisation runs this call, so the name "DTree" has its loader registered without
// other code calling in here. The header has been read before the lambda runs, which is why it is
// passed on to loadAfterLoadingHeader.
const bool dtreeLoaderRegistered = Saveable::internalRegisterSaveable(
    "DTree", [](const HeContext& he, const SaveableHeader& header, std::istream& stream) {
      auto obj = std::make_shared<DTree>(he);
      obj->loadAfterLoadingHeader(stream, header);
      return std::static_pointer_cast<Saveable>(obj);
    });

// DTreeBuild is a tree built from a plain tree's arrays, not yet taken by the model.
struct DTreeBuild
{
  std::shared_ptr<DTreeNode> root;
  // The set holds each feature index once, in ascending order. Its size gives the number of input
  // columns, and that order is the order of the columns.
  std::set<int> usedFeatures;
  // Comparisons shared through the cache: code and threshold, added when the tree is taken.
  std::vector<std::pair<std::string, std::shared_ptr<Tile>>> cacheEntries;
};

// buildDTreeNodes builds the node objects of a plain tree: leaves (left child -1) numbered in node
// order with the tile of their value, internal nodes with the tile of their mapped threshold or,
// when codeOf gives a code, sharing the cache entry of that code (made here unless cacheHas it). Children are linked in
// index order (parents precede children), so depths follow the nesting; a tree deeper than MAX_DEPTH is refused before
// any tile is made.
DTreeBuild buildDTreeNodes(const HeContext& he, const DTreePlain& plain,
                           const std::function<double(double, int)>& mapThreshold,
                           const std::function<std::shared_ptr<Tile>(double)>& makeTile,
                           const std::function<std::string(int)>& codeOf,
                           const std::function<bool(const std::string&)>& cacheHas)
{
  // The four arrays run in parallel: entry i of each describes node i. cond holds the threshold of
  // an internal node but the output value of a leaf.
  const std::vector<int>& left = plain.getLeftChildren();
  const std::vector<int>& right = plain.getRightChildren();
  const std::vector<int>& split = plain.getSplitIndices();
  const std::vector<double>& cond = plain.getSplitConditions();
  const std::size_t n = left.size();
  if (n == 0)
    throw std::invalid_argument("Decision tree: the plain tree has no nodes");

  // One pass is enough because a parent's depth is final before its children are reached. With
  // node 0 over 1 and 2, and node 2 over 3 and 4, the depths become 0, 1, 1, 2, 2.
  std::vector<int> depths(n, 0);
  for (std::size_t i = 0; i < n; ++i)
    if (left[i] != -1) {
      // at() makes a child index outside the arrays throw std::out_of_range. The unchecked
      // indexing in the linking loop below relies on this having passed.
      depths.at(left[i]) = depths[i] + 1;
      depths.at(right[i]) = depths[i] + 1;
      if (depths[i] + 1 > DTreeNode::MAX_DEPTH)
        throw std::invalid_argument("Decision tree: the tree is deeper than " + std::to_string(DTreeNode::MAX_DEPTH) +
                                    " levels");
    }

  DTreeBuild res;
  // Holds the codes already met in this tree, so a comparison that occurs at several nodes gets
  // one threshold tile.
  std::set<std::string> codesSeen;
  std::vector<std::shared_ptr<DTreeNode>> nodes(n);
  int nextLeaf = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (left[i] == -1) {
      // Leaves are numbered by position in the arrays, not by path. In a tree whose leaves are
      // nodes 1, 3 and 4, they become leaves 0, 1 and 2.
      nodes[i] = std::make_shared<DTreeLeaf>(he, nextLeaf++, makeTile(cond[i]));
      continue;
    }
    auto node = std::make_shared<DTreeNode>(he);
    node->setVariableName(DTreeNode::variableNameOf(split[i]));
    res.usedFeatures.insert(split[i]);
    // The mapping runs before the code is looked at, so a threshold that cannot be mapped fails
    // the build even when the cache already has that comparison.
    const double mapped = mapThreshold(cond[i], split[i]);
    const std::string code = codeOf(static_cast<int>(i));
    if (code.empty()) {
      node->setThreshold(makeTile(mapped));
    } else {
      node->setCode(code);
      // The new entry is only noted here. The caller adds it after the whole tree is built, so an
      // exception at a later node leaves the cache as it was.
      if (codesSeen.insert(code).second && !cacheHas(code))
        res.cacheEntries.emplace_back(code, makeTile(mapped));
    }
    nodes[i] = std::move(node);
  }
  // Linking needs its own pass, because a parent comes before its children in the arrays and their
  // objects do not exist yet when the parent is made.
  for (std::size_t j = 0; j < n; ++j)
    if (left[j] != -1) {
      nodes[j]->setLeftChild(nodes[left[j]]);
      nodes[j]->setRightChild(nodes[right[j]]);
    }
  res.root = nodes[0];
  return res;
}

} // namespace

DTree::DTree(const HeContext& he) : HeModel(he) {}

DTree::~DTree() = default;

// ---------------------------------------------------------------- building

void DTree::init(const PlainModel& plainModel, const HeProfile& heProfile, const Tensors& weights)
{
  const auto& plain = dynamic_cast<const DTreePlain&>(plainModel);
  validateTileLayout(heProfile.getTileLayout());
  const std::set<int> used = plain.getUsedFeatures();
  // A single leaf adds its value to an ensemble (which attaches its cache first); on its own it
  // would take an input of no column.
  if (used.empty() && !cache)
    throw std::invalid_argument(plain.getNoFeatureRefusal());
  // The manager is dereferenced from here on, for the level check and for the evaluator, so its
  // absence has to be caught first.
  if (!plain.getFeaturesManager())
    throw std::invalid_argument("Decision tree: the plain tree has no features manager");
  // In an ensemble the ensemble checks the thresholds and the levels of all its trees at once.
  // compile refuses such a tree before searching; a profile made by hand meets it here.
  if (!cache) {
    // The plain tree answers with the text of the refusal; an empty text means that every
    // threshold can be met.
    const std::string unreachable = plain.getPassthroughThresholdRefusal();
    if (!unreachable.empty())
      throw std::invalid_argument(unreachable);
  }
  // A prediction starts at the chain index of the first input, so the levels are counted against
  // that one. The check comes before any threshold or leaf is encoded.
  if (!cache)
    requireLevels(*he, inputsHeTensorMetadata.at(0).chainIndex, *plain.getFeaturesManager(), hyperParams.gRep,
                  hyperParams.fRep, getPlainLeafDepth(plain), "Decision tree");
  // A single leaf keeps the plain tree's input description: it reads no column of it.
  if (!used.empty())
    inputsHeTensorMetadata.at(0).plainTensorMetadata.setShape({-1, static_cast<int>(used.size())});
  // A tree on its own gives one value per sample, [batch, 1]: what tells its output from another
  // model's on the same context.
  if (!cache && !outputsHeTensorMetadata.empty())
    describeTreeOutput(outputsHeTensorMetadata[0], 1);
  // The evaluator is kept in a local until the nodes are built. If its creation or the encoding
  // throws, the model keeps its previous evaluator and nodes.
  std::shared_ptr<const DTreeNodeEvaluator> newEvaluator =
      plain.getFeaturesManager()->createEvaluator(*he, hyperParams.gRep, hyperParams.fRep);
  // This is the first step that changes the nodes and the attached cache, so it follows all the
  // checks.
  fillTreeNodes(*he, plain, getBaseChainIndex());
  numNodes = plain.getNumNodes();
  numFeatures = plain.getNumFeatures();
  featuresManager = plain.getFeaturesManager();
  evaluator = std::move(newEvaluator);
}

void DTree::describeTreeOutput(HeTensorMetadata& output, int valuesPerSample)
{
  // Samples run along tile dimension 0 and values along dimension 1. The -1 leaves the batch size
  // open, so a single tree is described as [-1, 1].
  output.tensorDimensionMapping = TensorDimensionMapping::createFromPerm({0, 1});
  output.plainTensorMetadata.setShape({-1, valuesPerSample});
  output.setBatchDimByPackedDim(0);
}

void DTree::fillTreeNodes(const HeContext& heContext, const DTreePlain& plain, int chainIndex)
{
  const std::shared_ptr<const DTreeFeaturesManager>& manager = plain.getFeaturesManager();
  if (!manager)
    throw std::invalid_argument("DTree.fill_tree_nodes: the plain tree has no features manager");
  // Contexts are compared by address: a second context with equal parameters is refused too.
  if (&heContext != he)
    throw std::invalid_argument("DTree.fill_tree_nodes: operand belongs to another context");
  // Without a cache every code is empty, so each internal node owns its threshold and the last
  // lambda, which dereferences the cache, is not called. With a cache, nodes that have a code
  // leave their threshold to it.
  DTreeBuild build = buildDTreeNodes(
      *he, plain, [&](double t, int f) { return manager->mapThresholdValue(t, f); },
      [&](double v) { return encodeAndEncryptIfNeeded(v, chainIndex); },
      [&](int node) { return cache ? plain.getNodeCode(node) : std::string(); },
      [&](const std::string& code) { return cache->hasEntry(code); });
  for (const auto& [code, threshold] : build.cacheEntries)
    cache->addEntry(code, threshold);
  usedFeatures = std::move(build.usedFeatures);
  // The root has to be set before fillAllNodesVec, which walks the tree from it.
  setRoot(build.root);
  fillAllNodesVec();
}

// The value fills every slot, so a single tile serves all samples of a batch. Callers get the base
// type and need not know whether the tile is encrypted.
std::shared_ptr<Tile> DTree::encodeAndEncryptIfNeeded(double x, int chainIndex) const
{
  if (getIsEncryptedMode()) {
    auto tile = std::make_shared<CTile>(*he);
    Encoder(*he).encodeEncrypt(*tile, x, chainIndex);
    return tile;
  }
  auto tile = std::make_shared<PTile>(*he);
  Encoder(*he).encode(*tile, x, chainIndex);
  return tile;
}

void DTree::setRoot(const std::shared_ptr<DTreeNode>& newRoot)
{
  root = newRoot;
  // The leaves are derived from the root, and a null root empties them. allNodes is not rebuilt
  // here, so a caller follows up with fillAllNodesVec.
  leaves = root ? root->getAllLeaves() : std::map<int, std::shared_ptr<DTreeLeaf>>();
}

void DTree::fillAllNodesVec()
{
  allNodes.clear();
  // A tree that is one leaf has nothing to compare, so its list stays empty.
  if (!root || root->isLeaf())
    return;
  allNodes.push_back(root);
  root->getSubTreeNodes(allNodes);
}

void DTree::encodeEncryptThreshold(CTile& out, double v, int chainIndex) const
{
  // The context comes from the output tile, not from the model.
  Encoder(out.getHeContext()).encodeEncrypt(out, v, chainIndex);
}

void DTree::encodeEncryptInput(std::map<std::string, CTile>& out, const DoubleTensor& inputs) const
{
  if (inputs.order() != 2)
    throw std::invalid_argument("DTree.encode_encrypt_input: expecting a tensor [samples, features], given " +
                                inputs.getShapeAsString());
  const Encoder encoder(*he);
  const int samples = inputs.getDimSize(0);
  for (int f = 0; f < inputs.getDimSize(1); ++f) {
    // A tile holds one feature, with sample s in slot s. A [3, 2] tensor gives two tiles, "x0" and
    // "x1", of three values each.
    std::vector<double> column(samples);
    for (int s = 0; s < samples; ++s)
      column[s] = inputs.at(s, f);
    CTile tile(*he);
    encoder.encodeEncrypt(tile, column, -1);
    out.emplace(DTreeNode::variableNameOf(f), std::move(tile));
  }
}

void DTree::initFromJsonFile(const std::string& path)
{
  std::string text;
  std::string name;
  {
    FileInputStream in =
        FileUtils::openIfstream(path, std::ios_base::binary, std::ios_base::badbit, JSON_MODEL_READ_LIMIT);
    // The name is copied out because the stream is gone after this block, while parsing errors
    // still have to name the file.
    name = in.getPath();
    try {
      text = FileUtils::readStream(in);
    } catch (...) {
      in.rethrowNamingFile();
    }
  }
  // Read whole: a refusal of the document is no short read of the file.
  DTreePlain plain;
  try {
    plain.initFromJsonText(text, name);
  } catch (...) {
    rethrowNamingFiles({name});
  }
  // Unlike fillTreeNodes, this keeps thresholds as they stand and encrypts every tile, whatever
  // the weights mode. The empty codes make each node own its threshold even if a cache is
  // attached.
  DTreeBuild build = buildDTreeNodes(
      *he, plain, [](double t, int) { return t; },
      [&](double v) {
        auto tile = std::make_shared<CTile>(*he);
        encodeEncryptThreshold(*tile, v, -1);
        return std::static_pointer_cast<Tile>(tile);
      },
      [](int) { return std::string(); }, [](const std::string&) { return false; });
  usedFeatures = std::move(build.usedFeatures);
  numNodes = plain.getNumNodes();
  numFeatures = plain.getNumFeatures();
  setRoot(build.root);
  fillAllNodesVec();
}

// ---------------------------------------------------------------- the model

std::vector<ModelMode> DTree::getTreeModelModes()
{
  ModelMode mode;
  mode.name = "DEFAULT";
  mode.tileDims = 2;
  mode.inputsBatchDim = 0;
  mode.outputsBatchDim = 0;
  // Dimension 1 has size 1 in this layout, matching what validateTreeTileLayout demands.
  mode.degenerateDims = {1};
  return {mode};
}

void DTree::validateTreeTileLayout(const TTShape& shape, int slotCount)
{
  if (shape.getNumDims() != 2)
    shape.reportError("a 2-dimensional tile layout is expected", -1);
  // With 8192 slots only [8192, 1] passes; [4096, 2] fills as many slots but is refused, since a
  // tile must hold one feature.
  if (shape.getDim(0).getTileSize() != slotCount || shape.getDim(1).getTileSize() != 1)
    shape.reportError("a tile layout of [" + std::to_string(slotCount) + ", 1] is expected", -1);
}

int DTree::getPlainLeafDepth(const DTreePlain& plain)
{
  // Parents precede their children in node order.
  const std::vector<int>& left = plain.getLeftChildren();
  const std::vector<int>& right = plain.getRightChildren();
  std::vector<int> depths(left.size(), 0);
  int res = 0;
  for (std::size_t i = 0; i < left.size(); ++i) {
    if (left[i] == -1) {
      res = std::max(res, depths[i]);
      continue;
    }
    depths.at(left[i]) = depths[i] + 1;
    depths.at(right[i]) = depths[i] + 1;
  }
  return res;
}

void DTree::requireLevels(const HeContext& he, int chainIndex, const DTreeFeaturesManager& manager, int gRep, int fRep,
                          int leafDepth, const std::string& who)
{
  if (!FunctionLevels::isChecked(he) || chainIndex >= FunctionLevels::COUNT_DEPTH)
    return;
  // Counted on an empty context with the evaluator this model uses, as a prediction runs.
  const auto count = [&](bool leaves) {
    // The prediction is rehearsed on a tile of the counting context, so the evaluator, threshold
    // and leaf value are all made anew on that context.
    return FunctionLevels::countTileLevels([&](const FunctionEvaluator&, CTile& x) {
      const HeContext& empty = x.getHeContext();
      const std::shared_ptr<DTreeNodeEvaluator> evaluator = manager.createEvaluator(empty, gRep, fRep);
      const Encoder encoder(empty);
      CTile threshold(empty);
      encoder.encodeEncrypt(threshold, std::vector<double>{0.25}, -1);
      CTile res = evaluator->compare(x, threshold);
      // A tree that is one leaf has no path score to turn into an output, so depth 0 adds no leaf
      // levels.
      if (leaves && leafDepth > 0) {
        CTile value(empty);
        encoder.encodeEncrypt(value, std::vector<double>{1.0}, -1);
        res = evaluator->computeLeafOutput(res, value, leafDepth);
      }
      // The result goes back into x, the tile whose levels are counted.
      x = std::move(res);
    });
  };
  // A negative count refuses nothing. Otherwise the start must be at least the count: 12 levels
  // needed pass at chain index 12 and fail at 10.
  const int needed = count(true);
  if (needed < 0 || needed <= chainIndex)
    return;
  // The second count serves the message alone. With a bound of 1, gRep 1, fRep 2 and leaves at
  // depth 4, the comparison takes 9 levels of 12 and the leaves the other 3.
  const int comparison = count(false);
  // The message shows the repetitions really used, which can be higher than those asked for.
  const auto [g, f] = manager.getResolvingRepetitions(gRep, fRep);
  throw std::invalid_argument(
      who + ": the model needs " + std::to_string(needed) + " levels: " + std::to_string(comparison) +
      " for a comparison (grep " + std::to_string(g) + ", frep " + std::to_string(f) + ") and " +
      std::to_string(needed - comparison) + " for the leaves (down to depth " + std::to_string(leafDepth) +
      "), but the profile starts it at chain index " + std::to_string(chainIndex) +
      ", so a prediction would run out of levels. Give the profile a multiplication depth and a base chain index of " +
      std::to_string(needed) + " or more (a compiled profile has them)");
}

void DTree::validateTileLayout(const TTShape& shape) const { validateTreeTileLayout(shape, he->slotCount()); }

std::vector<ModelMode> DTree::getModelModes(const PlainModel& /*plain*/) const { return getTreeModelModes(); }

std::map<int32_t, int32_t> DTree::getUsedTiles() const
{
  validateInit();
  return root ? root->getUsedTiles() : std::map<int32_t, int32_t>();
}

std::shared_ptr<PlainModel> DTree::getPlainModel() const { return std::make_shared<DTreePlain>(); }

std::shared_ptr<ModelIoEncoderImpl> DTree::createIoEncoderImpl() const
{
  // The manager is set by init and not by initFromJsonFile or loading, so such trees end here.
  if (!featuresManager)
    throw std::runtime_error("creating ModelIoEncoder failed: This DTree model was loaded from a buffer. Creating a "
                             "ModelIoEncoder is only supported for a DTree model initialized from plain files.");
  auto impl = std::make_shared<XGBoostIoEncoderImpl>(*this, usedFeatures);
  // The manager that mapped the thresholds also maps the samples, so both sides of a comparison
  // are on the same scale.
  impl->setFeaturesManager(featuresManager);
  return impl;
}

// ---------------------------------------------------------------- reports

int DTree::getMaxDepth() const
{
  int res = 0;
  for (const auto& [index, leaf] : leaves)
    res = std::max(res, leaf->getDepth());
  return res;
}

void DTree::printPredictStats() const
{
  int cached = 0;
  int calculated = 0;
  // Only nodes with a code are counted; a node that owns its threshold appears in neither number.
  for (const std::shared_ptr<DTreeNode>& node : allNodes)
    if (!node->getCode().empty()) {
      ++cached;
      if (node->getResultCalculated())
        ++calculated;
    }
  std::cout << "Leaves: " << leaves.size() << ", nodes=" << allNodes.size() << " cached=" << cached
            << " calculated=" << calculated << std::endl;
  // The time is kept in microseconds, and the cast keeps the fraction: 1500 prints as 1.5.
  std::cout << "Last predict time: " << static_cast<double>(lastPredictTime) / 1000 << " millis" << std::endl;
}

void DTree::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "DTree", title);
  out << std::endl;
  // An uninitialised tree prints its title and no counts.
  if (!isInitialized())
    return;
  out << numNodes << " nodes." << std::endl;
  out << leaves.size() << " leaves." << std::endl;
  out << "max depth = " << getMaxDepth() << std::endl;
  out << usedFeatures.size() << " used features." << std::endl;
  out << "Expecting input of shape [batch," << usedFeatures.size() << "]." << std::endl;
}

} // namespace orvane
