// Saved boosted trees under attack: crafted streams and storages, every truncation, another
// context; a failed load leaves the model unchanged. Also the small insecure "SEAL_CKKS" ring.

#include "XGBoostTestUtils.h"
#include "ai/model/ModelLoaders.h"
#include "common/ErrorText.h"
#include "common/SavedForms.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/SaveableHeader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>

namespace orvane::test {
namespace {

// A small two-class ensemble on an 8-slot mockup, kept in memory and in a storage.
class XGBoostPersistenceTest : public testing::Test
{
protected:
  // Builds the same ensemble twice from one plain model: model stays in memory for the stream
  // tests, while writer puts its encrypted form into storage for the storage tests. The class list
  // [0, 1, 0] gives class 0 two trees and class 1 one, hence buffer names such as tree-0-1 and
  // tree-1-0.
  void SetUp() override
  {
    he = treeMockup(8, 24);
    plain = xgbPlainFromJson(
        xgbDocJson({xgbStumpJson(0, 0.5, 1, 2), xgbStumpJson(1, 0.25, 3, 4), xgbStumpJson(0, 0.5, 5, 6)}, "[0, 1, 0]"),
        storedThresholdsParams(3, 2));
    model = xgbEncrypt(*plain, *he);
    storage = std::make_shared<XgbMemStorage>();
    XGBoost writer(*he, nullptr);
    // The storage is attached before encrypting and flushed after it, so the buffers are complete
    // by the time a test reads or edits them.
    writer.attachOutputStorage(storage);
    writer.encodeEncrypt(*plain, treeProfile(*he));
    writer.flushToStorage();
  }

  std::string savedModel() const
  {
    std::ostringstream out;
    model->save(out);
    return out.str();
  }

  // Returns the offset of the first saved tree (its header) in the saved model.
  std::size_t firstTreeAt(const std::string& bytes) const
  {
    // A saved tree begins with a header made of its class name and the context's id, so the same
    // header is written here and searched for. The first match is the first tree of class 0.
    std::ostringstream header;
    SaveableHeader("DTree", he->getContextId()).save(header);
    const std::size_t at = bytes.find(header.str());
    if (at == std::string::npos)
      throw std::runtime_error("no saved tree found");
    return at;
  }

  std::shared_ptr<HeContext> he;
  std::shared_ptr<XGBoostPlain> plain;
  std::shared_ptr<XGBoost> model;
  std::shared_ptr<XgbMemStorage> storage;
};

// Overwrites exactly 8 bytes, so the length and all later offsets stay valid. The string is taken
// by value, which leaves the caller's bytes intact for the next row.
std::string withUint64At(std::string bytes, std::size_t at, uint64_t value)
{
  std::ostringstream out;
  BinIoUtils::writeUint64(out, value);
  bytes.replace(at, 8, out.str());
  return bytes;
}

// xgbWithInt32At returns bytes with the int32 at the offset replaced by value.
std::string xgbWithInt32At(std::string bytes, std::size_t at, int32_t value)
{
  std::ostringstream out;
  BinIoUtils::writeInt32(out, value);
  bytes.replace(at, 4, out.str());
  return bytes;
}

// xgbObjectiveKindAt returns the offset of the objective's kind in a saved two-class model's
// content: the int32 after the reserved 0 and the class count 2, before two reserved 0.
std::size_t xgbObjectiveKindAt(const std::string& bytes)
{
  std::ostringstream fields;
  // The third value is the kind itself, 0 for classes, so the search has to run on unedited bytes:
  // once the kind is patched to 1 or 7, this pattern no longer matches there.
  for (int32_t v : {0, 2, 0, 0, 0})
    BinIoUtils::writeInt32(fields, v);
  const std::size_t at = bytes.find(fields.str());
  if (at == std::string::npos)
    throw std::runtime_error("no class count found");
  // Skips two int32 values of 4 bytes, the reserved 0 and the class count 2, to land on the kind.
  return at + 8;
}

TEST_F(XGBoostPersistenceTest, CraftedStreamsAreRefusedAndLeaveTheModelUnchanged)
{
  // The rows edit the saved form's content; sealedForm gives each its check value.
  const std::string bytes = savedContent(savedModel());
  // Taken once from the unedited content. The two uint64 counts lie directly before it: the number
  // of classes at tree - 16 and the first class's tree count at tree - 8.
  const std::size_t tree = firstTreeAt(bytes);
  // A regression's kind (1) loads; the print tells it.
  {
    XGBoost regression(*he, nullptr);
    std::istringstream in(sealedForm(xgbWithInt32At(bytes, xgbObjectiveKindAt(bytes), 1)));
    regression.load(in);
    std::ostringstream printed;
    regression.debugPrint("", VERBOSITY_REGULAR, printed);
    EXPECT_NE(printed.str().find("A regression of 2 outputs."), std::string::npos) << printed.str();
  }
  // Before the first tree: the number of classes, then the first class's tree count.
  struct Row
  {
    std::string name;
    std::string bytes;
    std::string message;
  };
  // Counts 1 and 3 are within the bound of 10000 and fail against the 2 classes stated earlier in
  // the stream; 20000 and 10001 fail at the bound itself.
  const std::vector<Row> rows = {
      {"fewer classes than stated", withUint64At(bytes, tree - 16, 1),
       "The saved XGBoost model cannot be loaded: the stream holds trees of 1 classes, 2 stated"},
      {"more classes than stated", withUint64At(bytes, tree - 16, 3),
       "The saved XGBoost model cannot be loaded: the stream holds trees of 3 classes, 2 stated"},
      {"classes above the bound", withUint64At(bytes, tree - 16, 20000),
       "The loaded value (20000) is larger than the specified maximum (10000)."},
      {"trees above the bound", withUint64At(bytes, tree - 8, 10001),
       "The loaded value (10001) is larger than the specified maximum (10000)."},
      {"an unknown objective kind", xgbWithInt32At(bytes, xgbObjectiveKindAt(bytes), 7),
       "The saved XGBoost model cannot be loaded: the objective's kind 7 is neither 0 (classes) nor 1 (a regression)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh target per row, since an initialised model refuses to load.
    XGBoost target(*he, nullptr);
    std::istringstream in(sealedForm(row.bytes));
    EXPECT_EQ(errorOf<std::runtime_error>([&] { target.load(in); }), row.message);
    // A refused load must leave nothing half read: no trees, no cache and a class count of 0, so
    // that the same target can load the good stream below.
    EXPECT_FALSE(target.isInitialized());
    EXPECT_TRUE(target.getTrees().empty());
    EXPECT_EQ(target.getCache(), nullptr);
    EXPECT_EQ(target.getNumClasses(), 0);
    // The same object then loads the good stream.
    std::istringstream good(sealedForm(bytes));
    target.load(good);
    EXPECT_EQ(target.getNumClasses(), 2);
  }
  // An initialised model refuses a load and stays as it was.
  std::istringstream again(sealedForm(bytes));
  EXPECT_THROW(model->load(again), std::runtime_error);
  EXPECT_TRUE(model->isInitialized());
  EXPECT_EQ(model->getTrees().size(), 2u);
}

TEST_F(XGBoostPersistenceTest, EveryTruncationIsRefused)
{
  // The sealed form is cut as it was saved, without a new check value. The loop stops one byte
  // short of the full length, which would load.
  const std::string bytes = savedModel();
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    std::istringstream cut(bytes.substr(0, n));
    XGBoost target(*he, nullptr);
    EXPECT_ANY_THROW(target.load(cut)) << n;
    EXPECT_FALSE(target.isInitialized()) << n;
  }
  // Encrypted once with the in-memory model's encoder; the readers below share its context and
  // come from the same plain model.
  EncryptedData inputs(*he);
  ModelIoEncoder(*model).encodeEncrypt(inputs, {std::make_shared<DoubleTensor>(xgbRows({{0, 0}}))});
  for (const std::string name : {"metadata", "tree-0-1"}) {
    const std::string full = storage->buffers.at(name);
    for (std::size_t n = 0; n < full.size(); ++n) {
      storage->buffers[name] = full.substr(0, n);
      XGBoost reader(*he, nullptr);
      EncryptedData outputs(*he);
      // The exception may come from attaching or from predicting, depending on when the cut buffer
      // is read, so both calls stand in one block.
      EXPECT_ANY_THROW({
        reader.attachInputStorage(storage);
        reader.predict(outputs, inputs);
      }) << name
         << " " << n;
    }
    // Without this the tree-0-1 round would run with metadata still cut and would throw for the
    // wrong reason.
    storage->buffers[name] = full;
  }
  // Another context.
  const auto other = treeMockup(8, 24);
  // The other context is created with the same slots and depth, so the refusal cannot rest on
  // differing parameters.
  std::istringstream in(bytes);
  EXPECT_THROW(loadHeModel(*other, in), std::runtime_error);
}

TEST_F(XGBoostPersistenceTest, HostileStoragesAreRefused)
{
  // Makes a new reader on each call, so an edited buffer is read afresh and no state is carried
  // from one row to the next.
  const auto readerPredicts = [&] {
    XGBoost reader(*he, nullptr);
    reader.attachInputStorage(storage);
    return xgbEncryptedPredict(reader, ModelIoEncoder(*model), xgbRows({{0, 0}}));
  };
  const DoubleTensor good = readerPredicts();
  // The rows edit the buffers' content; sealedForm gives each its check value.
  const std::string metadataForm = storage->buffers.at("metadata");
  const std::string treeForm = storage->buffers.at("tree-1-0");
  const std::string metadata = savedContent(metadataForm);
  const std::string tree = savedContent(treeForm);
  // The replacements used below are all 8 characters long, like "tree-1-0", so nothing after the
  // name moves. A missing pattern throws, which keeps a row from testing unedited bytes.
  const auto patched = [](std::string s, const std::string& from, const std::string& to) {
    const std::size_t at = s.find(from);
    if (at == std::string::npos)
      throw std::runtime_error("pattern not found");
    return s.replace(at, from.size(), to);
  };
  // A tree buffer's content starts with its class index as an int32; the first 4 bytes are
  // replaced and the saved tree after them is kept.
  const auto classIndex = [&](int32_t c) {
    std::ostringstream out;
    BinIoUtils::writeInt32(out, c);
    return out.str() + tree.substr(4);
  };
  struct Row
  {
    std::string name;
    std::string buffer;
    std::string content;
    std::string message;
  };
  // Index 2 is the first value outside the two classes. The last row keeps a valid index 0, so
  // reading gets past the index check and meets the profile where a tree should start.
  const std::vector<Row> rows = {
      {"class index past the classes", "tree-1-0", classIndex(2),
       "XGBoost: tree buffer tree-1-0 holds class index 2, outside [0, 2)"},
      {"negative class index", "tree-1-0", classIndex(-1),
       "XGBoost: tree buffer tree-1-0 holds class index -1, outside [0, 2)"},
      {"a path-like buffer name", "metadata", patched(metadata, "tree-1-0", "../tree0"),
       "The saved XGBoost model cannot be loaded: \"../tree0\" is not a tree buffer name (tree-<class>-<index>)"},
      {"another buffer's name", "metadata", patched(metadata, "tree-1-0", "metadata"),
       "The saved XGBoost model cannot be loaded: \"metadata\" is not a tree buffer name (tree-<class>-<index>)"},
      {"a name with a separator", "metadata", patched(metadata, "tree-1-0", "tree-1/0"),
       "The saved XGBoost model cannot be loaded: \"tree-1/0\" is not a tree buffer name (tree-<class>-<index>)"},
      {"another object in a tree buffer", "tree-1-0", classIndex(0).substr(0, 4) + metadata,
       "Buffer holds a saved HE profile (HeProfile) where a decision tree belongs inside a saved object: the bytes are "
       "damaged, or were put together from other saved objects. Give the bytes that save_to_buffer or save_to_file "
       "wrote, unchanged (an undamaged copy)."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    storage->buffers[row.buffer] = sealedForm(row.content);
    const std::string message = errorOf<std::runtime_error>([&] { readerPredicts(); });
    // Compares a prefix as long as the expected text, so a row may leave out the end of a message.
    EXPECT_EQ(message.substr(0, row.message.size()), row.message) << message;
    // Both buffers are restored whichever one the row edited, so the rows stay independent.
    storage->buffers["metadata"] = metadataForm;
    storage->buffers["tree-1-0"] = treeForm;
  }
  // Exact equality is possible because the mockup computes exact values; it shows that the
  // restored storage still gives the first result.
  EXPECT_EQ(readerPredicts().getFlattened(), good.getFlattened());
}

TEST(XGBoostSealTest, BinaryEnsembleWithinTolerance)
{
  const auto he = treeSeal(64, 22);
  const auto plain = std::dynamic_pointer_cast<XGBoostPlain>(
      PlainModel::create(storedThresholdsParams(3, 2), {xgbFixture("binary.json")}));
  const auto model = xgbEncrypt(*plain, *he);
  const DoubleTensor x = xgbFixtureMatrix("samples.csv");
  const DoubleTensor expected = xgbPlainPredict(*plain, x);
  const DoubleTensor got = xgbEncryptedPredict(*model, ModelIoEncoder(*model), x);
  ASSERT_EQ(got.getShape(), expected.getShape());
  for (int r = 0; r < x.getDimSize(0); ++r) {
    EXPECT_NEAR(got.at(r, 0), expected.at(r, 0), 1e-2) << r;
    // The sign of the margin is the two-class decision, which an error under 1e-2 could still flip
    // near 0, so it is checked separately.
    EXPECT_EQ(got.at(r, 0) > 0, expected.at(r, 0) > 0) << r;
  }
}

} // namespace
} // namespace orvane::test
