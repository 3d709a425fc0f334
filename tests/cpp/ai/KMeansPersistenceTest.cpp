// Saving and loading the encrypted k-means model and its encoder: round trips that keep the
// results, hostile bodies (counts that disagree with the centroids, another object in their place)
// and every truncation, each refused with the model left as it was.
#include "KMeansTestUtils.h"
#include "ai/kmeans/KMeansIoEncoderImpl.h"
#include "ai/model/ModelLoaders.h"
#include "common/ErrorText.h"
#include "common/SavedForms.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/tile/PTileTensor.h"
#include "math/tile/TTEncoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {
// The fix that follows the refusal of a second initialisation of an HeModel.
const std::string ALREADY_INITIALISED_FIX = ": a model is initialised once, by encode, encode_encrypt or a load; "
                                            "to initialise another, use a new HeModel (PlainModel.get_empty_he_model)";
} // namespace

namespace orvane::test {
namespace {

// The result is the complete saved form, check value included. Callers that want to edit the body
// take it through savedContent first.
std::string kmeansSaved(const Saveable& obj)
{
  std::ostringstream out;
  obj.save(out);
  return out.str();
}

// The caller has already made the object, so its class and context are fixed before any byte is
// read. Exceptions from load pass through, which the refusal tests rely on.
void kmeansLoad(Saveable& obj, const std::string& bytes)
{
  std::istringstream in(bytes);
  obj.load(in);
}

// kmeansExpectUntouched checks that a model whose load failed is as constructed.
void kmeansExpectUntouched(const KMeans& model)
{
  // A model that was never initialised has null centroids and both counts at -1. Checking the four
  // together catches a load that set some of them before it threw.
  EXPECT_FALSE(model.isInitialized());
  EXPECT_EQ(model.getCentroids(), nullptr);
  EXPECT_EQ(model.getNumFeatures(), -1);
  EXPECT_EQ(model.getNumCentroids(), -1);
}

// KMeansSavedParts splits a saved model into what precedes the two counts, and the centroids.
struct KMeansSavedParts
{
  std::string prefix;
  // The complete saved form of the centroid object, while prefix is bare content. A replacement
  // given to with() must be a complete saved form too, since with() strips it in the same way.
  std::string centroids;

  explicit KMeansSavedParts(const KMeans& model)
  {
    const std::string bytes = savedContent(kmeansSaved(model));
    centroids = kmeansSaved(*model.getCentroids());
    // The content ends with two 32-bit counts, 4 + 4 = 8 bytes, and then the centroids' content,
    // so cutting both from the end leaves the prefix. This holds only while the model saves these
    // parts last and in this order.
    prefix = bytes.substr(0, bytes.size() - savedContent(centroids).size() - 8);
  }

  // Returns the saved model with the counts and the saved object centroidBytes in place of its
  // own, sealed with its check value.
  std::string with(int32_t numFeatures, int32_t numCentroids, const std::string& centroidBytes) const
  {
    std::ostringstream out;
    out << prefix;
    // Features go before centroids, as in the genuine form; swapped, the rebuild check in
    // HostileBodiesAreRefused would fail, because its model has 2 features and 3 centroids.
    BinIoUtils::writeInt32(out, numFeatures);
    BinIoUtils::writeInt32(out, numCentroids);
    out << savedContent(centroidBytes);
    // The check value is made afresh for the edited content, so that a load gets as far as the
    // counts and centroids instead of stopping at a stale check value.
    return sealedForm(out.str());
  }
};

} // namespace

TEST(KMeansPersistenceTest, RoundTripKeepsResults)
{
  const KMeansFixture fixture = kmeansFixture();
  const auto plain = kmeansPlainFromCsv(fixture.centroidsCsv);
  auto he = testMockup(128, 2);
  for (bool encrypted : {true, false}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    // The three sizes multiply to 2 * 4 * 16 = 128, the first argument of testMockup above. The
    // other tests keep the same relation: 4 * 4 * 8 = 128, 2 * 4 * 8 = 64 and 2 * 4 * 2 = 16.
    const auto model = kmeansModel(*he, *plain, kmeansProfile(*he, {2, 4, 16}, encrypted));
    const std::string bytes = kmeansSaved(*model);
    std::istringstream in(bytes);
    const auto loaded = std::dynamic_pointer_cast<KMeans>(loadHeModel(*he, in));
    ASSERT_NE(loaded, nullptr);
    EXPECT_TRUE(loaded->isInitialized());
    EXPECT_EQ(loaded->getNumFeatures(), 3);
    EXPECT_EQ(loaded->getNumCentroids(), 4);
    // The centroids must be of the one tile tensor class and not of the other, so a load that
    // turned plaintext centroids into encrypted ones, or the reverse, fails here.
    EXPECT_EQ(std::dynamic_pointer_cast<const CTileTensor>(loaded->getCentroids()) != nullptr, encrypted);
    EXPECT_EQ(std::dynamic_pointer_cast<const PTileTensor>(loaded->getCentroids()) != nullptr, !encrypted);
    EXPECT_EQ(loaded->getUsedTiles(), model->getUsedTiles());
    // Saving the loaded model must give identical bytes, which holds only if loading changes
    // nothing and saving writes nothing that varies from call to call.
    EXPECT_EQ(kmeansSaved(*loaded), bytes);

    const KMeansRun before = kmeansRun(*model, fixture.samples);
    const KMeansRun after = kmeansRun(*loaded, fixture.samples);
    // The distances are compared exactly, without a tolerance, because both models should compute
    // from identical centroids. The labels are then held against the fixture, so two equally wrong
    // runs would not pass.
    EXPECT_EQ(after.distances.getFlattened(), before.distances.getFlattened());
    EXPECT_EQ(after.labels.getFlattened(), std::vector<double>(fixture.labels.begin(), fixture.labels.end()));

    // The same bytes into a model of the caller's.
    KMeans target(*he);
    kmeansLoad(target, bytes);
    EXPECT_EQ(kmeansSaved(target), bytes);
  }
}

TEST(KMeansPersistenceTest, EncoderRoundTrip)
{
  const KMeansFixture fixture = kmeansFixture();
  auto he = testMockup(128, 2);
  const auto model = kmeansModel(*he, *kmeansPlainFromCsv(fixture.centroidsCsv), kmeansProfile(*he, {4, 4, 8}));
  const ModelIoEncoder encoder(*model);
  ASSERT_NE(std::dynamic_pointer_cast<KMeansIoEncoderImpl>(encoder.getImpl()), nullptr);
  std::istringstream in(kmeansSaved(encoder));
  const std::shared_ptr<ModelIoEncoder> loaded = loadIoEncoder(*he, in);
  ASSERT_NE(std::dynamic_pointer_cast<KMeansIoEncoderImpl>(loaded->getImpl()), nullptr);

  // The client encrypts and decodes with the loaded encoder alone.
  EncryptedData inputs(*he);
  loaded->encodeEncrypt(inputs, {std::make_shared<DoubleTensor>(kmeansMatrix(fixture.samples))});
  EncryptedData outputs(*he);
  // The model that predicts is the one the encoder was made from, while the loaded encoder
  // prepares the inputs and reads the outputs, so its restored settings have to agree with the
  // model's at both ends.
  model->predict(outputs, inputs);
  EXPECT_EQ(loaded->decryptDecodeOutput(outputs)->getFlattened(),
            std::vector<double>(fixture.labels.begin(), fixture.labels.end()));

  // The implementation object is also saved without its ModelIoEncoder wrapper, and Saveable::load
  // has to find the class from the bytes alone.
  std::istringstream implIn(kmeansSaved(*encoder.getImpl()));
  EXPECT_NE(std::dynamic_pointer_cast<KMeansIoEncoderImpl>(Saveable::load(*he, implIn)), nullptr);
}

TEST(KMeansPersistenceTest, HostileBodiesAreRefused)
{
  auto he = testMockup(64, 2);
  // Made with the same arguments as the first context, so centroids from it agree in shape and
  // sizes and differ in the context they belong to.
  auto other = testMockup(64, 2);
  const auto plain = kmeansPlainFromCsv(kmeansExampleCsv); // 2 features, 3 centroids
  const auto model = kmeansModel(*he, *plain, kmeansProfile(*he, {2, 4, 8}));
  const KMeansSavedParts parts(*model);
  // Putting the genuine parts back together must give the genuine bytes. Without this, the rows
  // below could be refused for a wrong split and not for the change they make.
  ASSERT_EQ(parts.with(2, 3, parts.centroids), kmeansSaved(*model));

  // The same centroids as plaintext, an object of another class, the centroids of another context.
  PTileTensor plainCentroids(*he);
  // Shape and chain index are copied from the model's own centroids, which leaves the missing
  // encryption as the difference that the load has to notice.
  TTEncoder(*he).encode(plainCentroids, model->getCentroids()->getShape(), plain->getCentroids(),
                        model->getBaseChainIndex());
  const std::string foreignCentroids =
      kmeansSaved(*kmeansModel(*other, *plain, kmeansProfile(*other, {2, 4, 8}))->getCentroids());

  struct Row
  {
    std::string name;
    std::string bytes;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"negative features", parts.with(-1, 3, parts.centroids),
       "The saved k-means model cannot be loaded: negative number of features (-1) or centroids (3)"},
      {"negative centroids", parts.with(2, -3, parts.centroids),
       "The saved k-means model cannot be loaded: negative number of features (2) or centroids (-3)"},
      {"more features", parts.with(3, 3, parts.centroids),
       "The saved k-means model cannot be loaded: the centroids' shape does not match 3 features and 3 centroids"},
      {"fewer centroids", parts.with(2, 2, parts.centroids),
       "The saved k-means model cannot be loaded: the centroids' shape does not match 2 features and 2 centroids"},
      {"zero counts", parts.with(0, 0, parts.centroids),
       "The saved k-means model cannot be loaded: the centroids' shape does not match 0 features and 0 centroids"},
      {"not a tile tensor", parts.with(2, 3, kmeansSaved(EncryptedData(*he))),
       "Buffer holds saved encrypted data (EncryptedData) where a tile tensor (CTileTensor or PTileTensor) belongs "
       "inside a saved object"
       ": the bytes are damaged, or were put together from other saved objects. Give the bytes that save_to_buffer or "
       "save_to_file wrote, unchanged (an undamaged copy)."},
      {"plaintext centroids in an encrypted model", parts.with(2, 3, kmeansSaved(plainCentroids)),
       "The saved k-means model cannot be loaded: the centroids' lazy mode or encryption does not match the profile"},
  };
  // Each row starts from a new model and loads twice: the changed bytes, then the genuine ones. As
  // an initialised model refuses a load, the second succeeds only if the first left the model
  // uninitialised.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    KMeans target(*he);
    EXPECT_EQ(errorOf<std::runtime_error>([&] { kmeansLoad(target, row.bytes); }), row.expected);
    kmeansExpectUntouched(target);
    std::istringstream in(row.bytes);
    EXPECT_THROW(loadHeModel(*he, in), std::runtime_error);
    // Nothing was left behind: the genuine bytes still load.
    kmeansLoad(target, kmeansSaved(*model));
    EXPECT_TRUE(target.isInitialized());
  }
  KMeans target(*he);
  EXPECT_THROW(kmeansLoad(target, parts.with(2, 3, foreignCentroids)), std::runtime_error);
  kmeansExpectUntouched(target);

  // An initialised model refuses a load and keeps what it has.
  const std::string before = kmeansSaved(*model);
  // The bytes are the model's own and would load into a new model, so the refusal comes from the
  // model's state and not from its input.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { kmeansLoad(*model, before); }),
            std::string("KMeans has already been initialized") + ALREADY_INITIALISED_FIX);
  EXPECT_EQ(kmeansSaved(*model), before);
}

TEST(KMeansPersistenceTest, EveryTruncationIsRefused)
{
  auto he = testMockup(16, 2);
  for (bool encrypted : {true, false}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    const auto model =
        kmeansModel(*he, *kmeansPlainFromCsv(kmeansExampleCsv), kmeansProfile(*he, {2, 4, 2}, encrypted));
    const std::string bytes = kmeansSaved(*model);
    KMeans target(*he);
    // The lengths run from 0, the empty input, to one byte short of the full form. The same target
    // serves them all, so a trace left by one failed load would show in a later one.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      EXPECT_ANY_THROW(kmeansLoad(target, bytes.substr(0, n))) << n;
      if (target.isInitialized() || target.getCentroids() != nullptr)
        FAIL() << "a load of " << n << " bytes changed the model";
    }
    // The full form must still load after all the failed attempts, which also shows that the
    // refusals came from the missing bytes.
    kmeansLoad(target, bytes);
    EXPECT_EQ(kmeansSaved(target), bytes);
  }
}

} // namespace orvane::test
