// Saving and loading the completely random forest: round trips of the trainer and the predictor,
// every truncation, and crafted bodies whose counts or columns do not fit, which must be refused
// with the object unchanged.
#include "CrfTestUtils.h"
#include "common/SavedForms.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/tile/TTEncoder.h"
#include "math/tile/TTShape.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>

namespace orvane::crf_persistence_test {

using test::crfConditionsOf;
using test::crfCountsOf;
using test::CrfData;
using test::crfData;
using test::crfFitted;
using test::crfMockup;
using test::crfPredictors;
using test::CrfReferenceDrawing;
using test::errorOf;

// The saved bytes serve the tests below as a snapshot of an object's state: two equal results mean
// that nothing that is saved has changed.
std::string saved(const Saveable& obj)
{
  std::ostringstream out;
  obj.save(out);
  return out.str();
}

// Loads into an existing object, which is what the refusal tests need: they look at the same
// object afterwards. The static Saveable::load makes a new object instead.
void loadFrom(Saveable& obj, const std::string& bytes)
{
  std::istringstream in(bytes);
  obj.load(in);
}

// expectEveryTruncationRefused loads every proper prefix of bytes into target and expects a
// failure that leaves target as it was.
void expectEveryTruncationRefused(Saveable& target, const std::string& bytes)
{
  const std::string before = saved(target);
  // n runs from 0, the empty stream, to one byte less than the full form. The target is saved
  // again for each n, so the work grows with the square of the size; callers should pass small
  // forms.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    EXPECT_ANY_THROW(loadFrom(target, bytes.substr(0, n))) << n;
    // Stops at the first change, because later prefixes would be compared with an object that is
    // already altered. FAIL returns from the function, which therefore has to return void.
    if (saved(target) != before)
      FAIL() << "a load of " << n << " bytes changed the object";
  }
}

TEST(CrfPersistenceTest, TrainerRoundTrip)
{
  const CrfData d = crfData();
  auto he = crfMockup();
  auto crf = crfFitted(*he, d, 3, 3, 11);
  const std::string bytes = saved(*crf);
  std::istringstream in(bytes);
  // The static load returns a Saveable, so the cast also checks that the saved form is recognized
  // as a Crf.
  auto loaded = std::dynamic_pointer_cast<Crf>(Saveable::load(*he, in));
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->areHyperParamsSet());
  EXPECT_TRUE(loaded->getIsFit());
  EXPECT_EQ(loaded->getNumTrees(), 3);
  EXPECT_EQ(loaded->getDepth(), 3);
  EXPECT_EQ(loaded->getNumTrainingSamples(), 64);
  EXPECT_EQ(loaded->getNumCols(), 13);
  EXPECT_EQ(loaded->getSeed(), 11u);
  EXPECT_EQ(loaded->getPredictorDescriptions(), crfPredictors());
  // Saving the loaded object must reproduce the bytes exactly, which also covers saved fields that
  // no getter above reads.
  EXPECT_EQ(saved(*loaded), bytes);
  const CrfPlain a = crf->decryptDecode();
  const CrfPlain b = loaded->decryptDecode();
  EXPECT_EQ(crfCountsOf(b), crfCountsOf(a));
  EXPECT_EQ(crfConditionsOf(b), crfConditionsOf(a));
  EXPECT_EQ(b.getNanProba(), a.getNanProba());

  // A loaded forest counts on where the saved one stopped: a further batch adds to its counters
  // as it does in the forest that was saved.
  CTileTensor x(*he);
  CTileTensor y(*he);
  loaded->encodeEncryptInput(x, y, d.x, d.y);
  loaded->fit(x, y);
  // Both forests get the same encrypted batch, so any difference in the counters comes from what
  // was loaded.
  crf->fit(x, y);
  EXPECT_EQ(loaded->getNumTrainingSamples(), 128);
  EXPECT_EQ(crfCountsOf(loaded->decryptDecode()), crfCountsOf(crf->decryptDecode()));
  EXPECT_EQ(crfConditionsOf(*loaded), crfConditionsOf(*crf));
  // a was decrypted before the second fit, so it still holds the counts of one batch; doubling
  // them gives the expected counts of two, just as 64 samples become 128.
  std::vector<std::vector<std::pair<int, int>>> twice = crfCountsOf(a); // the same batch counted twice
  for (auto& tree : twice)
    for (auto& [zeros, ones] : tree) {
      zeros *= 2;
      ones *= 2;
    }
  EXPECT_EQ(crfCountsOf(loaded->decryptDecode()), twice);
  // Cleared, it draws a new forest from the saved seed (the generator's position is not saved).
  loaded->clearTrainingData();
  loaded->fit(x, y);
  // The reference is at its first forest from seed 11, so this shows that the loaded generator
  // starts from the seed and not from where the saved object stood.
  EXPECT_EQ(crfConditionsOf(*loaded), CrfReferenceDrawing(11, crfPredictors()).forest(3, 3));

  // A forest saved before its first fit loads without trees.
  Crf fresh(*he);
  // Hyper-parameters are enough for saving; it is only their absence that makes save refuse, as
  // TrainerSaveRefusals checks.
  fresh.setHyperParams(2, 2, crfPredictors(), 3);
  Crf unfit(*he);
  loadFrom(unfit, saved(fresh));
  EXPECT_FALSE(unfit.getIsFit());
  EXPECT_TRUE(unfit.getTrees().empty());
  EXPECT_EQ(unfit.getNumTrees(), 2);
}

// A Crf keeps its trees when its hyper-parameters are changed, so save compares the two and names
// each difference, along with the values that would make it savable again.
TEST(CrfPersistenceTest, TrainerSaveRefusals)
{
  const CrfData d = crfData();
  auto he = crfMockup();
  Crf crf(*he);
  std::ostringstream out;
  EXPECT_EQ(errorOf<std::runtime_error>([&] { crf.save(out); }),
            "saving a Crf object is only supported after setting its hyperparameters");
  // Trees that no longer match the hyper-parameters would save a forest that cannot be loaded.
  auto fitted = crfFitted(*he, d, 2, 2, 1);
  const std::string head = "saving a fitted Crf is only supported while its trees match its hyperparameters (";
  std::vector<PredictorDescription> reordered = crfPredictors();
  // Only the kind of predictor 3 changes while its columns stay the same, so a comparison of
  // columns alone would miss it.
  reordered[3].isOrdinal = 0;
  // The order of the rows matters. The two with KEEP_SEED run while the seed is still the trained
  // 1; placed after the row that sets 7, their messages would name the seed too. The rows after
  // that one give the seed explicitly.
  const struct
  {
    int numTrees;
    int depth;
    std::vector<PredictorDescription> predictors;
    uint32_t seed;
    std::string message;
  } changed[] = {
      {3, 2, crfPredictors(), Crf::KEEP_SEED,
       "num_trees 2 when trained, 3 set since). Make a new Crf after changing them, or set num_trees back to 2."},
      {2, 3, crfPredictors(), Crf::KEEP_SEED,
       "depth 2 when trained, 3 set since). Make a new Crf after changing them, or set depth back to 2."},
      // A new seed would save trees drawn with another seed than the one saved.
      {2, 2, crfPredictors(), 7,
       "seed 1 when trained, 7 set since). Make a new Crf after changing them, or set seed back to 1."},
      {2,
       2,
       {PredictorDescription(0, {0, 1}), PredictorDescription(1, {2, 3})},
       1,
       "4 predictors when trained, 2 set since). Make a new Crf after changing them, or set the predictors back "
       "to those trained with."},
      {2, 2, reordered, 1,
       "predictor 3 ordinal {9, 10, 11, 12} when trained, categorical {9, 10, 11, 12} set since (predictors count "
       "from 0 in the order given: the categorical ones, then the ordinal ones)). Make a new Crf after changing "
       "them, or set the predictors back to those trained with."},
      {1, 1, crfPredictors(), 2,
       "num_trees 2 when trained, 1 set since; depth 2 when trained, 1 set since; seed 1 when trained, 2 set "
       "since). Make a new Crf after changing them, or set num_trees back to 2, depth back to 2 and seed back to "
       "1."},
  };
  for (const auto& row : changed) {
    SCOPED_TRACE(row.message);
    // The same fitted object is changed row after row without a reset, which works because each
    // call replaces the trees, depth and predictors, and the trees that were trained stay in
    // place.
    fitted->setHyperParams(row.numTrees, row.depth, row.predictors, row.seed);
    EXPECT_EQ(errorOf<std::runtime_error>([&] { fitted->save(out); }), head + row.message);
  }
  // Going back to the trained values makes the forest savable again, and its trees have survived
  // all the changes above.
  fitted->setHyperParams(2, 2, crfPredictors(), 1);
  Crf back(*he);
  loadFrom(back, saved(*fitted));
  EXPECT_TRUE(back.getIsFit());
  fitted->setHyperParams(5, 4, crfPredictors(), Crf::KEEP_SEED);
  // With its trees cleared the forest has nothing left to contradict the new values, so 5 trees of
  // depth 4 can be saved. Loading that into the fitted back must also drop the trees it held.
  fitted->clearTrainingData();
  loadFrom(back, saved(*fitted));
  EXPECT_FALSE(back.getIsFit());
  EXPECT_EQ(back.getNumTrees(), 5);
}

TEST(CrfPersistenceTest, TrainerTruncations)
{
  const CrfData d = crfData(16);
  auto he = crfMockup(16, 6);
  // One tree of depth 1 keeps the number of prefixes low. The target differs from it in trees,
  // depth and seed, so a load that stored some fields before failing would change the target's
  // bytes.
  auto small = crfFitted(*he, d, 1, 1, 4);
  auto target = crfFitted(*he, d, 2, 2, 9);
  expectEveryTruncationRefused(*target, saved(*small));
}

TEST(CrfPersistenceTest, PredictorRoundTrip)
{
  const CrfData d = crfData();
  auto he = crfMockup();
  CrfPlain plain = crfFitted(*he, d, 3, 3, 12)->decryptDecode();
  plain.setPredictionMethod("voting");
  // Unequal weights are used so that storing them in the wrong order would be noticed.
  plain.setCategoryWeights(2, 1);
  std::istringstream in(saved(plain));
  auto loaded = std::dynamic_pointer_cast<CrfPlain>(Saveable::load(*he, in));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->getTrees(), plain.getTrees());
  EXPECT_EQ(loaded->getPredictorDescriptions(), plain.getPredictorDescriptions());
  EXPECT_EQ(loaded->getNumInputCols(), 13);
  EXPECT_EQ(loaded->getPredictionMethod(), CrfPlain::PREDICTION_METHOD_VOTING);
  EXPECT_EQ(loaded->getCategoryWeights(), (CrfPlain::Pair{2, 1}));
  EXPECT_EQ(loaded->getNanProba(), (CrfPlain::Pair{0, 0})); // not saved
  DoubleTensor a;
  DoubleTensor b;
  // Equal probabilities on the same plain samples show that the trees, weights and method work
  // together after loading, beyond being equal field by field.
  plain.predictProba(a, d.x);
  loaded->predictProba(b, d.x);
  EXPECT_EQ(a.getFlattened(), b.getFlattened());

  // Without trees the number of leaves saved is 0, and the forest loads back.
  const std::string empty = saved(CrfPlain());
  // Without trees the body has a fixed size: 4 bytes for the columns, 16 for two doubles, 4 for
  // the method, and 8 each for the numbers of trees, leaves and predictors, 48 in all. The first
  // three parts take 24 bytes, so the tree and leaf counts are the 16 bytes from offset 24.
  const std::string body = empty.substr(empty.size() - (4 + 16 + 4 + 8 + 8 + 8));
  EXPECT_EQ(body.substr(24, 16), std::string(16, '\0')); // T = 0, L = 0
  CrfPlain back = plain;
  loadFrom(back, empty);
  EXPECT_TRUE(back.getTrees().empty());
  EXPECT_EQ(back.getNumInputCols(), 0);

  // A copy is the target, holding 3 trees against the 2 in the truncated form, so a partial load
  // could not go unseen.
  CrfPlain target = plain;
  expectEveryTruncationRefused(target, saved(crfFitted(*he, d, 2, 2, 1)->decryptDecode()));
}

// ---- Crafted bodies ----

// CrfBody writes a trainer's body field by field; the defaults describe a valid fitted forest of
// one tree of depth 1 over the predictors {0, 1} and {2, 3}.
struct CrfBody
{
  int numTrees = 1;
  int depth = 1;
  int numTrainingSamples = 4;
  int numCols = 4;
  std::vector<std::pair<int, std::vector<int>>> predictors = {{0, {0, 1}}, {1, {2, 3}}};
  // Lets a body announce more predictors than it contains, so that a count over the limit can be
  // tested without writing them all.
  std::size_t numPredictorsWritten = SIZE_MAX; // SIZE_MAX: the real count
  bool isFit = true;
  bool treeFitted = true;
  // Written as it stands, whatever the size of leafConditions, so the announced and the real
  // number of leaves can disagree.
  std::size_t numLeaves = 2;
  // Nested as leaf, condition, column: here leaf 0 has the one condition {0} and leaf 1 the one
  // condition {1}.
  std::vector<std::vector<std::vector<int>>> leafConditions = {{{0}}, {{1}}};
  bool withCounts = true;

  // Takes only the header from a real object and writes the fields after it by hand. Their order
  // and widths must follow what Crf saves; if that format changes, this has to change with it, or
  // the crafted rows would fail for the wrong reason.
  std::string write(const Crf& headerOf, const HeContext& he) const
  {
    test::ContentStream out;
    headerOf.saveHeader(out);
    BinIoUtils::writeInt32(out, numTrees);
    BinIoUtils::writeInt32(out, depth);
    BinIoUtils::writeInt32(out, numTrainingSamples);
    BinIoUtils::writeInt32(out, numCols);
    BinIoUtils::writeUint32(out, 5);
    BinIoUtils::writeSizeT(out, numPredictorsWritten == SIZE_MAX ? predictors.size() : numPredictorsWritten);
    for (const auto& [kind, columns] : predictors) {
      BinIoUtils::writeInt32(out, kind);
      BinIoUtils::writeSizeT(out, columns.size());
      for (int c : columns)
        BinIoUtils::writeInt32(out, c);
    }
    BinIoUtils::writeBool(out, isFit);
    const TTEncoder encoder(he);
    // At most two trees are written, so a body that claims 10001 stays small; the count itself has
    // to be what gets it refused.
    for (int t = 0; isFit && t < std::min(numTrees, 2); ++t) {
      BinIoUtils::writeBool(out, treeFitted);
      BinIoUtils::writeSizeT(out, numLeaves);
      for (std::size_t l = 0; l < leafConditions.size(); ++l) {
        BinIoUtils::writeSizeT(out, leafConditions[l].size());
        for (const std::vector<int>& condition : leafConditions[l]) {
          BinIoUtils::writeSizeT(out, condition.size());
          for (int c : condition)
            BinIoUtils::writeDimInt(out, c);
        }
        for (int k = 0; k < 2; ++k) {
          CTileTensor counter(he);
          // Leaf l gets the counters l and l + 1, so the defaults hold 0, 1, 1 and 2. Their sum is
          // 4, the default numTrainingSamples. Without counts, the tile tensors are saved empty.
          if (withCounts)
            encoder.encodeEncrypt(counter, TTShape({16, 1}), static_cast<double>(l + k));
          counter.save(out);
        }
      }
    }
    return test::sealedForm(out.str());
  }
};

TEST(CrfPersistenceTest, CraftedTrainerBodies)
{
  auto he = crfMockup(16, 6);
  const CrfData d = crfData(16);
  auto target = crfFitted(*he, d, 2, 2, 9);
  const std::string before = saved(*target);

  // The valid body loads; its counts are those written (leaf l: l and l + 1).
  Crf good(*he);
  // Accepting the defaults comes first: it shows that the refusals below are due to the one change
  // in each row and not to a mistake in the writer.
  loadFrom(good, CrfBody().write(good, *he));
  EXPECT_EQ(crfCountsOf(good.decryptDecode()), (std::vector<std::vector<std::pair<int, int>>>{{{0, 1}, {1, 2}}}));
  // A wrong count of training samples fails the counter check of decryptDecode.
  CrfBody wrongSamples;
  // The load accepts this body, as the counters are encrypted and their sum shows only after
  // decryption. decryptDecode then finds 4 where 5 is expected.
  wrongSamples.numTrainingSamples = 5;
  loadFrom(good, wrongSamples.write(good, *he));
  EXPECT_EQ(errorOf<std::runtime_error>([&] { good.decryptDecode(); }),
            "CrfPlain is invalid. the sum of counters of tree #0 is 4, while it should be 5");

  struct Row
  {
    const char* name;
    std::function<void(CrfBody&)> change;
  };
  // Many rows go one step past a limit, such as 10001 trees or depth 12, and the others break one
  // rule of structure in a body that is otherwise valid.
  const std::vector<Row> rows = {
      {"no tree", [](CrfBody& b) { b.numTrees = 0; }},
      {"10001 trees", [](CrfBody& b) { b.numTrees = 10001; }},
      {"depth 0", [](CrfBody& b) { b.depth = 0; }},
      {"depth 12", [](CrfBody& b) { b.depth = 12; }},
      {"negative sample count", [](CrfBody& b) { b.numTrainingSamples = -1; }},
      {"numCols beyond the predictors", [](CrfBody& b) { b.numCols = 5; }},
      {"10001 predictors", [](CrfBody& b) { b.numPredictorsWritten = 10001; }},
      {"predictor of 100001 columns", [](CrfBody& b) { b.predictors[1].second.resize(100001); }},
      {"shared column",
       [](CrfBody& b) {
         // Columns 0 to 3 are still all covered, so the only fault is that column 1 belongs to
         // both predictors.
         b.predictors[1].second = {1, 2, 3};
       }},
      {"predictor of one column",
       [](CrfBody& b) {
         // Columns 0 to 3 are each covered once here; what is wrong is that a predictor of one
         // column cannot be split.
         b.predictors = {{0, {0, 1, 2}}, {0, {3}}};
       }},
      {"descending columns",
       [](CrfBody& b) {
         // The columns end up in a std::set, which would silently sort them, so the ascending
         // order has to be checked while reading.
         b.predictors[1].second = {3, 2};
       }},
      {"three leaves", [](CrfBody& b) { b.numLeaves = 3; }},
      {"4096 leaves", [](CrfBody& b) { b.numLeaves = 4096; }},
      {"two conditions at depth 1",
       [](CrfBody& b) {
         // A leaf has one condition for each level of its tree, so depth 1 allows exactly one.
         b.leafConditions[1] = {{1}, {2}};
       }},
      {"100001 conditions", [](CrfBody& b) { b.leafConditions[1].resize(100001, {1}); }},
      {"column 4 of 4", [](CrfBody& b) { b.leafConditions[1] = {{4}}; }},
      {"negative column", [](CrfBody& b) { b.leafConditions[1] = {{-1}}; }},
      {"empty condition", [](CrfBody& b) { b.leafConditions[1] = {{}}; }},
      {"descending condition",
       [](CrfBody& b) {
         b.leafConditions[1] = {{3, 2}};
       }},
      {"tree not fitted in a fitted forest", [](CrfBody& b) { b.treeFitted = false; }},
      {"fitted tree without counters", [](CrfBody& b) { b.withCounts = false; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CrfBody body;
    row.change(body);
    EXPECT_THROW(loadFrom(*target, body.write(*target, *he)), std::runtime_error);
    // The target is shared by the rows, so the test stops at the first change instead of blaming
    // the rows that follow.
    ASSERT_EQ(saved(*target), before);
  }
  // Counters of another context.
  auto other = crfMockup(16, 6);
  // The other context has the same parameters but is a separate object, so matching parameters are
  // not enough for the counters to be accepted.
  EXPECT_NE(errorOf<std::runtime_error>([&] {
              loadFrom(*target, CrfBody().write(*target, *other));
            }).find("mismatching contexts"),
            std::string::npos);
  EXPECT_EQ(saved(*target), before);
}

TEST(CrfPersistenceTest, DecryptedCountersAreRoundedHalfAwayFromZero)
{
  auto he = crfMockup(16, 6);
  const std::vector<PredictorDescription> predictors = {PredictorDescription(0, {0, 1})};
  const TTEncoder encoder(*he);
  // writeTree writes a fitted tree of depth 1 whose leaf l has the counters values[l].
  const auto writeTree = [&](const std::vector<std::pair<double, double>>& values) {
    // This is the form of a single tree, with no header: the fitted flag, the number of leaves,
    // then each leaf's conditions followed by its two counters.
    std::ostringstream out;
    BinIoUtils::writeBool(out, true);
    BinIoUtils::writeSizeT(out, 2);
    for (int l = 0; l < 2; ++l) {
      // The first 1 is the number of conditions of the leaf, the second the number of columns in
      // that condition; the column itself is l.
      BinIoUtils::writeSizeT(out, 1);
      BinIoUtils::writeSizeT(out, 1);
      BinIoUtils::writeDimInt(out, l);
      for (double v : {values[l].first, values[l].second}) {
        CTileTensor c(*he);
        encoder.encodeEncrypt(c, TTShape({16, 1}), v);
        c.save(out);
      }
    }
    return out.str();
  };
  std::mt19937 g(1);
  CrfTree tree(*he, 1, predictors, g);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { tree.decryptDecode(); }), "The tree is not fit yet. Can not decrypt.");
  // The halves tell the rounding rules apart: 2.5, -0.5 and -2.5 become 3, -1 and -3, while
  // rounding half to even would give 2, 0 and -2. 1.49 becomes 1.
  std::istringstream in(writeTree({{2.5, -0.5}, {-2.5, 1.49}}));
  tree.load(in, 2);
  EXPECT_TRUE(tree.getIsFitted());
  // Loading restores the counters but does not count as drawing, so the tree is fitted without
  // being initialized.
  EXPECT_FALSE(tree.getIsInitialized());
  const std::vector<CrfLeafPlain> leaves = tree.decryptDecode();
  EXPECT_EQ(leaves[0].counters, (std::vector<int32_t>{3, -1}));
  EXPECT_EQ(leaves[1].counters, (std::vector<int32_t>{-3, 1}));
  EXPECT_EQ(leaves[1].conditions, (std::vector<std::set<int>>{{1}}));
  // A loaded tree is decrypted but not fitted again.
  CTileTensor x(*he);
  // x is left empty, which does not matter: the missing initialization is reported first.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { tree.fit(x, x); }), "this CrfTree is not initialized. Can not fit.");
  // A counter beyond int (a wrap-around of a too small context) is refused.
  std::istringstream big(writeTree({{1, 2}, {3e12, 0}}));
  tree.load(big, 2);
  // 3e12 is far above 2147483647, the largest 32-bit integer. The load takes it, since it cannot
  // see the encrypted value, and the refusal comes when leaf 1 is decrypted.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { tree.decryptDecode(); }),
            "Leaf #1 has a decrypted counter out of the 32-bit integer range: 3e+12.");
}

// CrfPlainBody writes a predictor's body field by field; the defaults describe a valid forest of
// one tree of two leaves over the predictors {0, 1} and {2, 3}.
struct CrfPlainBody
{
  int numCols = 4;
  int method = 0;
  std::size_t numTrees = 1;
  std::size_t numLeaves = 2;
  std::vector<std::vector<std::vector<int>>> leafConditions = {{{0}}, {{1}}};
  std::size_t numPredictorsWritten = SIZE_MAX;
  std::vector<std::pair<int, std::vector<int>>> predictors = {{0, {0, 1}}, {0, {2, 3}}};

  // Unlike the trainer's form, this one gives a single number of leaves for the whole forest,
  // ahead of the trees, and puts the predictors last. The counters are plain integers, so no
  // context is needed.
  std::string write(const CrfPlain& headerOf) const
  {
    test::ContentStream out;
    headerOf.saveHeader(out);
    BinIoUtils::writeInt32(out, numCols);
    BinIoUtils::writeDouble(out, 1);
    BinIoUtils::writeDouble(out, 1);
    BinIoUtils::writeInt32(out, method);
    BinIoUtils::writeSizeT(out, numTrees);
    BinIoUtils::writeSizeT(out, numLeaves);
    // At most three trees are written, which again keeps a body claiming 10001 trees small.
    for (std::size_t t = 0; t < std::min<std::size_t>(numTrees, 3); ++t) {
      for (const auto& conditions : leafConditions) {
        BinIoUtils::writeSizeT(out, conditions.size());
        for (const std::vector<int>& condition : conditions) {
          BinIoUtils::writeSizeT(out, condition.size());
          for (int c : condition)
            BinIoUtils::writeInt32(out, c);
        }
        BinIoUtils::writeInt32(out, 1);
        BinIoUtils::writeInt32(out, 2);
      }
    }
    BinIoUtils::writeSizeT(out, numPredictorsWritten == SIZE_MAX ? predictors.size() : numPredictorsWritten);
    for (const auto& [kind, columns] : predictors) {
      BinIoUtils::writeInt32(out, kind);
      BinIoUtils::writeSizeT(out, columns.size());
      for (int c : columns)
        BinIoUtils::writeInt32(out, c);
    }
    return test::sealedForm(out.str());
  }
};

TEST(CrfPersistenceTest, CraftedPredictorBodies)
{
  // The target is built directly, without training or a context. Its 2 columns and its counters
  // differ from those in the crafted bodies, so a partial load would change its saved bytes.
  CrfPlain target({{CrfLeafPlain({{0}}, 5, 6), CrfLeafPlain({{1}}, 7, 8)}}, {PredictorDescription(0, {0, 1})}, 2);
  const std::string before = saved(target);
  CrfPlain good;
  loadFrom(good, CrfPlainBody().write(good));
  EXPECT_EQ(good.getTrees().size(), 1u);
  EXPECT_EQ(good.getNumInputCols(), 4);

  struct Row
  {
    const char* name;
    std::function<void(CrfPlainBody&)> change;
  };
  // The number of leaves must be a power of two from 2 to 2048, matching depths 1 to 11. So 1, 3
  // and 2049 are refused, and two leaves allow one condition each.
  const std::vector<Row> rows = {
      {"prediction method 2", [](CrfPlainBody& b) { b.method = 2; }},
      {"10001 trees", [](CrfPlainBody& b) { b.numTrees = 10001; }},
      {"2049 leaves", [](CrfPlainBody& b) { b.numLeaves = 2049; }},
      {"three leaves", [](CrfPlainBody& b) { b.numLeaves = 3; }},
      {"one leaf", [](CrfPlainBody& b) { b.numLeaves = 1; }},
      {"two conditions in a tree of two leaves",
       [](CrfPlainBody& b) {
         b.leafConditions[1] = {{1}, {2}};
       }},
      {"column 4 of 4", [](CrfPlainBody& b) { b.leafConditions[1] = {{4}}; }},
      {"negative column", [](CrfPlainBody& b) { b.leafConditions[1] = {{-1}}; }},
      {"empty condition", [](CrfPlainBody& b) { b.leafConditions[1] = {{}}; }},
      {"100001 columns in a condition", [](CrfPlainBody& b) { b.leafConditions[1] = {std::vector<int>(100001, 1)}; }},
      {"descending condition",
       [](CrfPlainBody& b) {
         // Both columns are within range and distinct, so only their order is wrong.
         b.leafConditions[1] = {{2, 1}};
       }},
      {"10001 predictors", [](CrfPlainBody& b) { b.numPredictorsWritten = 10001; }},
      {"numCols beyond the predictors", [](CrfPlainBody& b) { b.numCols = 5; }},
      {"overlapping predictors",
       [](CrfPlainBody& b) {
         b.predictors[1].second = {1, 2, 3};
       }},
      {"no predictors", [](CrfPlainBody& b) { b.predictors.clear(); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CrfPlainBody body;
    row.change(body);
    EXPECT_THROW(loadFrom(target, body.write(target)), std::runtime_error);
    ASSERT_EQ(saved(target), before);
  }
}

} // namespace orvane::crf_persistence_test
