// Saving and loading encrypted trees and their client encoders: predictions kept, every truncation
// and every crafted inconsistency refused, another context refused.

#include "DTreeTestUtils.h"
#include "ai/decision_tree/DTreeDefaultEvaluator.h"
#include "ai/decision_tree/DTreeFeaturesManager.h"
#include "ai/decision_tree/DTreeLeaf.h"
#include "ai/decision_tree/XGBoostIoEncoderImpl.h"
#include "ai/model/ModelLoaders.h"
#include "common/ErrorText.h"
#include "common/SavedForms.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/TTEncoder.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

namespace orvane::test {

namespace {

// Saves s on its own to an ordinary stream, which gives the full form that loadHeModel and
// loadIoEncoder read back. withTreePart builds the same form by hand through sealedForm, and
// SaveLoadKeepsPredictions asserts that the two agree byte for byte.
std::string savedBytes(const Saveable& s)
{
  std::ostringstream out;
  s.save(out);
  return out.str();
}

// Returns s as it is saved inside another object's form (without a checked form of its own).
std::string plainBytes(const Saveable& s)
{
  // The stream's type picks the form: the save call is the one savedBytes makes, but here the
  // outer wrapper is left out, so the bytes can be spliced into another object's body.
  ContentStream out;
  s.save(out);
  return out.str();
}

// The tree body that DTree::saveImpl writes after the HeModel body, from its parts.
struct TreePart
{
  // A writer rather than finished bytes, because node bodies nest: running the root's writer runs
  // the writers of its children in turn.
  std::function<void(std::ostream&)> root;
  // Stays false in this file, since the trees built here all have an internal node at the root.
  bool rootIsLeaf = false;
  std::optional<std::string> evaluator;
  // Loading wants these indices ascending, within [0, numFeatures), and covering the variable of
  // each internal node.
  std::vector<int32_t> used;
  // Internal nodes and leaves counted together, so a full tree of depth two has 7.
  int numNodes = 0;
  int numFeatures = 0;

  // The parts follow one another without names, so their order and widths must match what the
  // model's own save writes. A mismatch also moves the place where withTreePart cuts the saved
  // bytes.
  std::string bytes() const
  {
    std::ostringstream out;
    BinIoUtils::writeBool(out, rootIsLeaf);
    root(out);
    BinIoUtils::writeBool(out, evaluator.has_value());
    if (evaluator)
      out << *evaluator;
    BinIoUtils::writeInt32Vector(out, used);
    BinIoUtils::writeInt32(out, numNodes);
    BinIoUtils::writeInt32(out, numFeatures);
    return out.str();
  }
};

// Writers of node bodies: an internal node without code, and a leaf.
std::function<void(std::ostream&)> internalBody(const std::string& name, const std::string& tile, int depth,
                                                std::function<void(std::ostream&)> left, bool leftLeaf,
                                                std::function<void(std::ostream&)> right, bool rightLeaf,
                                                const std::string& code = "")
{
  // Captures by copy, because the writer runs later, in TreePart::bytes(), when the strings and
  // child writers passed in may be gone.
  return [=](std::ostream& out) {
    BinIoUtils::writeString(out, name);
    BinIoUtils::writeString(out, code);
    // A node stores either a code or a threshold tile. With the code "N0" the tile argument is
    // dropped, and the loaded node's threshold is null.
    if (code.empty())
      out << tile;
    BinIoUtils::writeInt32(out, depth);
    BinIoUtils::writeBool(out, leftLeaf);
    left(out);
    BinIoUtils::writeBool(out, rightLeaf);
    right(out);
  };
}

// Depth and index are written as given, without a check against the nesting, so that a row can
// state a depth or an index that contradicts the tree around it.
std::function<void(std::ostream&)> leafBody(int depth, int index, const std::string& tile)
{
  return [=](std::ostream& out) {
    BinIoUtils::writeInt32(out, depth);
    BinIoUtils::writeInt32(out, index);
    out << tile;
  };
}

// Writes the evaluator body in the order bound, gRep, fRep and checks nothing, which lets a row
// store a bound of 0 or repetitions of 0.
std::string evaluatorBytes(double bound, int gRep, int fRep)
{
  std::ostringstream out;
  BinIoUtils::writeDouble(out, bound);
  BinIoUtils::writeInt32(out, gRep);
  BinIoUtils::writeInt32(out, fRep);
  return out.str();
}

// The members are initialised in the order of their declaration, and the order matters: model is
// encrypted from plain under he. GoogleTest builds a new fixture for each test, so no test sees
// another's context or model.
class DTreePersistenceTest : public ::testing::Test
{
protected:
  // Equal arguments do not give an interchangeable context: the tests call treeMockup(8, 20) a
  // second time to get one that must refuse this one's saved bytes.
  std::shared_ptr<HeContext> he = treeMockup(8, 20);
  // The 3 and the 2 come back as the evaluator's gRep and fRep, so validPart has to write the same
  // numbers.
  std::shared_ptr<DTreePlain> plain = plainTreeFromJson(depthTwoTreeJson(), storedThresholdsParams(3, 2));
  std::shared_ptr<DTree> model = encryptTree(*plain, *he);
  DoubleTensor samples = [] {
    DoubleTensor x({4, 2});
    const double vals[4][2] = {{0.2, 0.1}, {0.2, 0.5}, {0.9, 0.5}, {0.9, 0.9}};
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 2; ++c)
        x.at(r, c) = vals[r][c];
    return x;
  }();

  // A tile of the context, saved whole.
  std::string tileBytes(double v) const
  {
    // Encrypts under the fixture's context, so that a crafted node holds a genuine tile and is
    // refused for its structure, not for its tile. The plain form is used because the tile sits
    // inside a node body.
    CTile c(*he);
    Encoder(*he).encodeEncrypt(c, v, -1);
    return plainBytes(c);
  }
  // The saved model with its tree part replaced.
  std::string withTreePart(const std::string& part) const
  {
    // The tree part is the tail of the saved model, so dropping as many bytes as the valid part
    // has leaves the HeModel body. This holds while validPart() has exactly the length of the
    // saved tree part. sealedForm then wraps the new body, so that the wrapper fits the changed
    // bytes.
    const std::string full = plainBytes(*model);
    return sealedForm(full.substr(0, full.size() - validPart().bytes().size()) + part);
  }
  // The tree part of the saved model, rebuilt from its parts (depth-two tree, features 0 and 1).
  TreePart validPart() const
  {
    const auto& root = *model->getRoot();
    const auto& left = *root.getLeftChild();
    const auto& right = *root.getRightChild();
    // The cast is unchecked and relies on the shape of the fixture's tree: both children of the
    // root are internal and their four children are leaves. A fixture of another shape would need
    // another validPart.
    const auto leaf = [&](const DTreeNode& n) {
      const auto& l = static_cast<const DTreeLeaf&>(n);
      return leafBody(l.getDepth(), l.getLeafIndex(), plainBytes(*l.getValue()));
    };
    TreePart p;
    // Names, depths and leaf flags of the internal nodes are written by hand, while the tiles come
    // from the live model. Tiles encrypted anew could differ in their bytes from those in the
    // saved model.
    p.root = internalBody("x0", plainBytes(*root.getThreshold()), 0,
                          internalBody("x1", plainBytes(*left.getThreshold()), 1, leaf(*left.getLeftChild()), true,
                                       leaf(*left.getRightChild()), true),
                          false,
                          internalBody("x1", plainBytes(*right.getThreshold()), 1, leaf(*right.getLeftChild()), true,
                                       leaf(*right.getRightChild()), true),
                          false);
    p.evaluator = evaluatorBytes(1.0, 3, 2);
    p.used = {0, 1};
    // 1 root, 2 internal nodes at depth 1 and 4 leaves at depth 2.
    p.numNodes = 7;
    p.numFeatures = 2;
    return p;
  }
};

} // namespace

TEST_F(DTreePersistenceTest, SaveLoadKeepsPredictions)
{
  // Serves both trees: the loaded one cannot make an encoder of its own, as the end of this test
  // shows.
  const ModelIoEncoder encoder(*model);
  const std::vector<double> before = encryptedTreePredict(*model, encoder, samples);
  const std::string bytes = savedBytes(*model);
  // The rebuilt tree part is the one saved.
  EXPECT_EQ(withTreePart(validPart().bytes()), bytes);

  std::istringstream in(bytes);
  // The loader returns a general model, so the cast also proves that the bytes were read as a
  // decision tree. The assertion after it stops the test before a null pointer is used.
  const auto loaded = std::dynamic_pointer_cast<DTree>(loadHeModel(*he, in));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(encryptedTreePredict(*loaded, encoder, samples), before);
  EXPECT_EQ(loaded->getUsedFeatures(), model->getUsedFeatures());
  EXPECT_EQ(loaded->getNumNodes(), 7);
  EXPECT_EQ(loaded->getNumFeatures(), 2);
  const auto e = std::dynamic_pointer_cast<const DTreeDefaultEvaluator>(loaded->getEvaluator());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->getMaxPossibleAbsOfDiff(), 1.0);
  EXPECT_EQ(e->getGRep(), 3);
  EXPECT_EQ(e->getFRep(), 2);
  // Saving again must give the same bytes, which also covers stored fields that have no check of
  // their own above.
  EXPECT_EQ(savedBytes(*loaded), bytes);
  // A loaded tree has no features manager: no client encoder.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { loaded->createIoEncoderImpl(); }),
            "creating ModelIoEncoder failed: This DTree model was loaded from a buffer. Creating a ModelIoEncoder is "
            "only supported for a DTree model initialized from plain files.");
}

TEST_F(DTreePersistenceTest, EveryTruncationAndAnotherContextAreRefused)
{
  const std::string bytes = savedBytes(*model);
  // Tries each proper prefix, from the empty input to one byte short. The full length is left out
  // because it loads.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    std::istringstream cut(bytes.substr(0, n));
    EXPECT_ANY_THROW(loadHeModel(*he, cut)) << n;
  }
  const auto other = treeMockup(8, 20);
  std::istringstream in(bytes);
  EXPECT_THROW(loadHeModel(*other, in), std::runtime_error);
  // Inputs of another context.
  const auto foreignModel = encryptTree(*plain, *other);
  // Here both objects are intact and just their contexts differ. The refusal comes from
  // predicting, as an invalid_argument, not from loading.
  EXPECT_THROW(encryptedTreePredict(*model, ModelIoEncoder(*foreignModel), samples), std::invalid_argument);
}

TEST_F(DTreePersistenceTest, CraftedTreesAreRefused)
{
  const std::string tile = tileBytes(0.5);
  const auto leafAt = [&](int depth, int index) { return leafBody(depth, index, tile); };
  // A chain: each internal node has a leaf on the left and the rest of the chain on the right.
  std::function<std::function<void(std::ostream&)>(int, int)> chain = [&](int depth, int levels) {
    // The last node of the chain takes its own depth as its index, the one number that the left
    // leaves have not used.
    if (levels == 0)
      return leafAt(depth, depth);
    // chain(0, 300) makes 300 internal nodes. Their left leaves take the indices 0 to 299 and the
    // final leaf takes 300, so 601 nodes in all. Indices, stored depths and count are thus
    // consistent, and the nesting depth is what remains to be refused.
    return internalBody("x0", tile, depth, leafAt(depth + 1, depth), true, chain(depth + 1, levels - 1),
                        levels - 1 == 0);
  };
  struct Row
  {
    const char* name;
    // Edits a copy of the valid part. A row that swaps the root for a three-node tree sets used
    // and numNodes too where the expected message comes from a check that runs after the nodes are
    // read.
    std::function<void(TreePart&)> change;
    const char* messageStart;
  };
  const Row rows[] = {
      {"nested deeper than 256",
       [&](TreePart& p) {
         p.root = chain(0, 300);
         p.used = {0};
         p.numNodes = 601;
       },
       "The saved decision tree cannot be loaded: the tree is deeper than 256 levels"},
      {"stored depth other than the nesting",
       [&](TreePart& p) { p.root = internalBody("x0", tile, 0, leafAt(2, 0), true, leafAt(1, 1), true); },
       "The saved decision tree cannot be loaded: a node stored at depth 2 is nested at depth 1"},
      {"duplicate leaf index",
       [&](TreePart& p) {
         // Two leaves call for the indices 0 and 1; here 0 appears twice and 1 is missing.
         p.root = internalBody("x0", tile, 0, leafAt(1, 0), true, leafAt(1, 0), true);
         p.used = {0};
         p.numNodes = 3;
       },
       "The saved decision tree cannot be loaded: the leaf indices are not 0 to 1 each once"},
      {"leaf index past the leaves",
       [&](TreePart& p) {
         // The indices 0 and 2 are distinct, but two leaves allow no index above 1.
         p.root = internalBody("x0", tile, 0, leafAt(1, 0), true, leafAt(1, 2), true);
         p.used = {0};
         p.numNodes = 3;
       },
       "The saved decision tree cannot be loaded: the leaf indices are not 0 to 1 each once"},
      {"node count", [&](TreePart& p) { p.numNodes = 9; },
       "The saved decision tree cannot be loaded: the tree holds 7 nodes, 9 stated"},
      {"bad evaluator bound", [&](TreePart& p) { p.evaluator = evaluatorBytes(0, 3, 2); },
       "the saved tree model is damaged: the comparison bound (the largest difference of a feature value and a "
       "threshold) must be a positive finite number"},
      {"bad repetitions", [&](TreePart& p) { p.evaluator = evaluatorBytes(1, 0, 0); },
       "the saved tree model is damaged: grep and frep (the comparison rounds) must lie in [0, 100]"},
      {"negative used feature",
       [&](TreePart& p) {
         // Ascending, so it is the lower bound of the range that refuses this list.
         p.used = {-1, 0, 1};
       },
       "The saved decision tree cannot be loaded: the used features are not ascending within [0, 2)"},
      {"used features not ascending",
       [&](TreePart& p) {
         p.used = {1, 0};
       },
       "The saved decision tree cannot be loaded: the used features are not ascending"},
      {"used feature past the features",
       [&](TreePart& p) {
         // With numFeatures 2 the last valid index is 1.
         p.used = {0, 1, 2};
       },
       "The saved decision tree cannot be loaded: the used features are not ascending within [0, 2)"},
      {"too many used features", [&](TreePart& p) { p.used = std::vector<int32_t>(10001, 0); }, ""},
      {"variable not a used feature", [&](TreePart& p) { p.used = {0}; },
       "The saved decision tree cannot be loaded: a node compares x1, which is not a used feature"},
      {"no features", [&](TreePart& p) { p.numFeatures = 0; },
       "The saved decision tree cannot be loaded: the number of features 0"},
      {"a tile tensor in place of a threshold",
       [&](TreePart& p) {
         CTileTensor tensor(*he);
         TTEncoder(*he).encodeEncrypt(tensor, TTShape({8}), 1.0);
         p.root = internalBody("x0", plainBytes(tensor), 0, leafAt(1, 0), true, leafAt(1, 1), true);
       },
       "Buffer holds a saved encrypted tile tensor (CTileTensor) where a tile (CTile or PTile) belongs inside a saved "
       "object"
       ": the bytes are damaged, or were put together from other saved objects. Give the bytes that save_to_buffer or "
       "save_to_file wrote, unchanged (an undamaged copy)."},
      {"a saved tree in place of a threshold: refused by its name, before it is read",
       [&](TreePart& p) {
         // A complete tree, nested where a tile belongs. The expected message names the kind of
         // object found, so the kind must be recognised before the content is read.
         p.root = internalBody("x0", plainBytes(*model), 0, leafAt(1, 0), true, leafAt(1, 1), true);
         p.used = {0};
         p.numNodes = 3;
       },
       "Buffer holds a saved decision tree where a tile (CTile or PTile) belongs inside a saved object"
       ": the bytes are damaged, or were put together from other saved objects. Give the bytes that save_to_buffer or "
       "save_to_file wrote, unchanged (an undamaged copy)."},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TreePart p = validPart();
    r.change(p);
    std::istringstream in(withTreePart(p.bytes()));
    // Loads into an existing object instead of calling loadHeModel, so that its state can be
    // examined after the failure.
    DTree target(*he);
    const std::string err = errorOf<std::exception>([&] { target.load(in); });
    EXPECT_NE(err, "<no exception>");
    // rfind with position 0 matches just at the start, so this is a prefix test. An empty
    // messageStart fits whatever text comes, which leaves the check for "<no exception>" to decide
    // that row.
    EXPECT_EQ(err.rfind(r.messageStart, 0), 0u) << err;
    // A failed load must leave the target as it was built, with no half-read tree in it.
    EXPECT_FALSE(target.isInitialized());
    EXPECT_EQ(target.getRoot(), nullptr);
  }
}

TEST_F(DTreePersistenceTest, ALoadedTreeWithCodesNeedsACache)
{
  // A stand-alone tree whose nodes share a cached comparison loads, but refuses to predict.
  const std::string tile = tileBytes(0.5);
  TreePart p = validPart();
  // The empty tile argument is not written, because the node has a code.
  p.root = internalBody("x0", "", 0, leafBody(1, 0, tile), true, leafBody(1, 1, tile), true, "N0");
  p.used = {0};
  p.numNodes = 3;
  std::istringstream in(withTreePart(p.bytes()));
  DTree loaded(*he);
  loaded.load(in);
  EXPECT_EQ(loaded.getRoot()->getCode(), "N0");
  EXPECT_EQ(loaded.getRoot()->getThreshold(), nullptr);
  CTile x(*he);
  Encoder(*he).encodeEncrypt(x, 0.25, -1);
  CTile out(*he);
  // The evaluator is present and x0 is supplied, so the missing cache is what stops the
  // prediction.
  EXPECT_EQ(errorOf<std::runtime_error>([&] {
              loaded.predict(out, {{"x0", x}}, loaded.getEvaluator());
            }),
            "Decision tree: node of code N0 shares a cached comparison, but no comparison cache is attached");
  // The refusal must come before the output is touched.
  EXPECT_TRUE(out.isEmpty());
}

TEST_F(DTreePersistenceTest, EncoderSaveLoad)
{
  const ModelIoEncoder encoder(*model);
  const std::string bytes = savedBytes(encoder);
  std::istringstream in(bytes);
  const std::shared_ptr<ModelIoEncoder> loaded = loadIoEncoder(*he, in);
  EXPECT_EQ(savedBytes(*loaded), bytes);
  EXPECT_EQ(encryptedTreePredict(*model, *loaded, samples), encryptedTreePredict(*model, encoder, samples));
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    std::istringstream cut(bytes.substr(0, n));
    EXPECT_ANY_THROW(loadIoEncoder(*he, cut)) << n;
  }
  const auto other = treeMockup(8, 20);
  std::istringstream again(bytes);
  EXPECT_THROW(loadIoEncoder(*other, again), std::runtime_error);

  // The implementation's own part: a negative used feature, a count past the bound.
  const auto impl = std::dynamic_pointer_cast<XGBoostIoEncoderImpl>(model->createIoEncoderImpl());
  const std::string implBytes = plainBytes(*impl);
  ContentStream managerOut;
  impl->getFeaturesManager()->save(managerOut);
  // The part ends with the used features and then the manager: an 8-byte count, two 4-byte
  // indices, the manager's bytes. With 150 bytes in all and a manager of 100, the count would
  // start at 150 - 100 - 8 - 8 = 34 and the first index at 42.
  const std::size_t usedAt = implBytes.size() - managerOut.str().size() - 8 - 2 * 4;
  // Overwrites n bytes in place, so the length and the later offsets stay the same, and seals
  // after the change so that the wrapper fits the patched bytes. offset + n must stay within the
  // part.
  const auto patched = [&](std::size_t offset, const void* v, std::size_t n) {
    std::string s = implBytes;
    std::memcpy(&s[offset], v, n);
    return sealedForm(s);
  };
  const int32_t negative = -1;
  const uint64_t tooMany = 10001;
  // The first string replaces the first index, just after the count, with -1. The second replaces
  // the count itself and leaves the two indices behind it as they were.
  for (const std::string& bad : {patched(usedAt + 8, &negative, 4), patched(usedAt, &tooMany, 8)}) {
    XGBoostIoEncoderImpl target(*he);
    std::istringstream badIn(bad);
    EXPECT_THROW(target.load(badIn), std::runtime_error);
    // A used feature list, a manager or metadata left behind here would mean that the load stored
    // parts before it had checked them.
    EXPECT_TRUE(target.getUsedFeatures().empty());
    EXPECT_EQ(target.getFeaturesManager(), nullptr);
    EXPECT_TRUE(target.getInputsHeTensorMetadata().empty());
  }
}

} // namespace orvane::test
