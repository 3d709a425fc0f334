/*
 * Tests the two containers of encrypted tile tensors: EncryptedBatch, a list of items, and
 * EncryptedData, a list of batches. The helpers build them from tags, the first value of each
 * item, and decrypt to get the tags back, so contents and order compare as plain lists of numbers.
 * Data leaves and returns by one of two paths: saved bytes or a file, or a storage with a
 * "header", one buffer per batch and a "metadata" buffer. The storage path has a fixed order:
 * attach to an empty container, add batches, flush, then open for input.
 */
#include "common/SavedForms.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/Buffer.h"
#include "hebase/utils/FileStorage.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/EncryptedData.h"
#include "math/tile/TTEncoder.h"
#include "math/tile/TileTensorTestUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::encrypted_data_test {

using test::countingTensor;
using test::errorOf;
using test::tileMockup;
using test::tileSeal;
using test::TileTempDir;

using ItemPtr = std::shared_ptr<const CTileTensor>;

// An item: the 3x2 tensor first, first + 1, ... encrypted in 4x4 tiles (one 16-slot tile).
ItemPtr itemOf(const HeContext& he, double first)
{
  auto res = std::make_shared<CTileTensor>(he);
  // The tensor fills 6 of the 16 slots. Tags 10 apart, such as 1 and 11, give items with no value
  // in common (1 to 6 and 11 to 16).
  TTEncoder(he).encodeEncrypt(*res, TTShape({4, 4}), countingTensor({3, 2}, first));
  return res;
}

// The decrypted values of an item, in storage order.
std::vector<double> valuesOf(const HeContext& he, const CTileTensor& item)
{
  return TTEncoder(he).decryptDecodeDouble(item).getFlattened();
}

// The first decrypted value of every item of a batch: the item's tag.
std::vector<double> tagsOf(const HeContext& he, const EncryptedBatch& batch)
{
  std::vector<double> res;
  for (std::size_t i = 0; i < batch.getNumItems(); ++i)
    res.push_back(valuesOf(he, *batch.getItem(i)).at(0));
  return res;
}

// The tags of every batch of a container.
std::vector<std::vector<double>> tagsOf(const HeContext& he, const EncryptedData& data)
{
  std::vector<std::vector<double>> res;
  for (std::size_t b = 0; b < data.getNumBatches(); ++b)
    res.push_back(tagsOf(he, data.getBatch(b)));
  return res;
}

// A batch of one item per tag.
EncryptedBatch batchOf(const HeContext& he, const std::vector<double>& tags)
{
  EncryptedBatch res(he);
  for (double t : tags)
    res.addItem(itemOf(he, t));
  return res;
}

// A container of one batch per list of tags.
EncryptedData dataOf(const HeContext& he, const std::vector<std::vector<double>>& batches)
{
  // Tags {{1, 11}, {21}} give two batches, the first with two items; {{}} gives one batch with no
  // item.
  EncryptedData res(he);
  for (const auto& tags : batches)
    res.addBatch(batchOf(he, tags));
  return res;
}

std::string savedBytes(const Saveable& obj)
{
  // The bytes include the check value; test::savedContent takes it off where a test builds on the
  // content alone.
  std::ostringstream out(std::ios::binary);
  obj.save(out);
  return out.str();
}

std::shared_ptr<EncryptedData> loadFromBytes(const HeContext& he, const std::string& bytes)
{
  std::istringstream in(bytes, std::ios::binary);
  return loadEncryptedData(he, in);
}

std::string u64Bytes(uint64_t v)
{
  // Goes through BinIoUtils, so the counts that tests splice into a saved form are encoded as
  // BinIoUtils writes them, with no second encoding kept here.
  std::ostringstream out(std::ios::binary);
  BinIoUtils::writeUint64(out, v);
  return out.str();
}

// A temporary directory with a fresh FileStorage root below it.
struct StorageDir
{
  TileTempDir dir;
  // A directory below the temporary one, so a file that a test writes beside it, such as x.bin,
  // does not land among the storage's buffers.
  std::filesystem::path root() const { return dir.getPath() / "storage"; }
  // Makes a new storage; open() takes the one that already stands at root(), for input or to
  // replace a buffer in it.
  std::shared_ptr<FileStorage> create() const { return std::make_shared<FileStorage>(root().string(), true); }
  std::shared_ptr<FileStorage> open() const { return std::make_shared<FileStorage>(root().string()); }
  bool has(const std::string& buffer) const { return std::filesystem::exists(root() / buffer); }
};

// Writes the batches to a new output storage and flushes it.
void writeToStorage(const HeContext& he, const std::shared_ptr<Storage>& storage,
                    const std::vector<std::vector<double>>& batches)
{
  // Attaching comes first because a container that already holds batches refuses a storage, and
  // the flush comes last because it writes the "metadata" that input needs.
  EncryptedData out(he);
  out.attachOutputStorage(storage);
  for (const auto& tags : batches)
    out.addBatch(batchOf(he, tags));
  out.flushToStorage();
}

// ---------------------------------------------------------------- saved forms

TEST(EncryptedDataTest, EmptyContainerIsHeaderAndTwoZeros)
{
  auto he = tileMockup();
  const EncryptedData empty(*he);
  // The two zeros are separate batch counts: one in the metadata after the header, one at the
  // start of the body.
  std::ostringstream header(std::ios::binary);
  empty.saveHeader(header);
  const std::string bytes = savedBytes(empty);
  EXPECT_EQ(test::savedContent(bytes), header.str() + u64Bytes(0) + u64Bytes(0));

  auto loaded = loadFromBytes(*he, bytes);
  EXPECT_EQ(loaded->getNumBatches(), 0u);
  EXPECT_EQ(errorOf<std::out_of_range>([&] { loaded->getFirstItem(); }),
            "i < numBatches: batch index i = 0 is out of range for 0 batches");
}

TEST(EncryptedDataTest, RoundTripKeepsOrderOfBatchesAndItems)
{
  auto he = tileMockup();
  // Batches of 3 and 1 items tell the two levels apart: swapped batches, swapped items or one flat
  // list of four would each give other tags.
  const EncryptedData data = dataOf(*he, {{1, 11, 21}, {31}});
  TileTempDir dir;
  data.saveToFile(dir.file("data.bin"));
  for (const auto& loaded :
       {loadFromBytes(*he, savedBytes(data)), loadEncryptedDataFromFile(*he, dir.file("data.bin"))}) {
    ASSERT_EQ(loaded->getNumBatches(), 2u);
    EXPECT_EQ(tagsOf(*he, *loaded), (std::vector<std::vector<double>>{{1, 11, 21}, {31}}));
    // Every item equal to the saved one, and a new tensor.
    for (std::size_t b = 0; b < 2; ++b)
      for (std::size_t i = 0; i < data.getBatch(b).getNumItems(); ++i) {
        // Exact equality suits the tileMockup context; the test with tileSeal at the end compares
        // within a tolerance.
        EXPECT_EQ(valuesOf(*he, *loaded->getBatch(b).getItem(i)), valuesOf(*he, *data.getBatch(b).getItem(i)));
        EXPECT_NE(loaded->getBatch(b).getItem(i), data.getBatch(b).getItem(i));
      }
  }
  // A saved batch loads through the registry as a batch.
  std::istringstream in(savedBytes(data.getBatch(0)), std::ios::binary);
  auto batch = std::dynamic_pointer_cast<EncryptedBatch>(Saveable::load(*he, in));
  ASSERT_TRUE(batch);
  EXPECT_EQ(tagsOf(*he, *batch), (std::vector<double>{1, 11, 21}));
}

TEST(EncryptedDataTest, LoadersAreRegisteredAndTheTypedLoaderRefusesOtherClasses)
{
  auto he = tileMockup();
  EXPECT_EQ(getRegisteredSaveableMap().count("EncryptedBatch"), 1u);
  EXPECT_EQ(getRegisteredSaveableMap().count("EncryptedData"), 1u);
  // The input is a complete saved form of another class, so the refusal rests on the class found
  // in the bytes, and the error names both classes.
  const std::string msg = errorOf<std::runtime_error>([&] { loadFromBytes(*he, savedBytes(*itemOf(*he, 1))); });
  EXPECT_EQ(msg, "Buffer holds a saved encrypted tile tensor (CTileTensor), not encrypted data (EncryptedData): load "
                 "it into a "
                 "new CTileTensor object with its load_from_file(file_name), or load_from_buffer(buffer) for the bytes "
                 "that save_to_buffer wrote.");
  const std::string batchMsg = errorOf<std::runtime_error>([&] { loadFromBytes(*he, savedBytes(batchOf(*he, {1}))); });
  EXPECT_EQ(batchMsg,
            "Buffer holds a saved encrypted batch (EncryptedBatch), not encrypted data (EncryptedData): load it "
            "into a new EncryptedBatch object with its load_from_file(file_name), or load_from_buffer(buffer) "
            "for the bytes that save_to_buffer wrote.");
}

// Corrupt forms: each is refused with its error, and a container loaded into stays as it was.
TEST(EncryptedDataTest, CorruptFormsAreRefused)
{
  auto he = tileMockup();
  std::ostringstream headerOut(std::ios::binary);
  EncryptedData(*he).saveHeader(headerOut);
  const std::string header = headerOut.str();
  std::ostringstream batchHeaderOut(std::ios::binary);
  EncryptedBatch(*he).saveHeader(batchHeaderOut);
  const std::string batchHeader = batchHeaderOut.str();
  // The cases are contents of saved forms, sealed with their check value to load.
  const std::string oneBatch = test::savedContent(savedBytes(dataOf(*he, {{1}})));
  // message is looked up as a part of the error, so "" fits whatever text comes and leaves the
  // exception type as the one thing checked.
  struct Case
  {
    std::string name;
    std::string bytes;
    std::string message; // a part of the error
  };
  // A saved container is the header, the metadata count, the body count and then the batches.
  // 100001 is one above the limit of 100000, and each of the two counts is refused with a message
  // of its own. The cut batch lacks the last 5 bytes of its content, so reading runs out of data
  // inside it. The last case puts a batch of a second tileMockup context under the header of this
  // one.
  const std::vector<Case> cases = {
      {"metadata count above the maximum", header + u64Bytes(100001) + u64Bytes(0),
       "The saved encrypted data header says 100001 batches, more than the 100000 that encrypted data holds: the "
       "bytes are damaged; give an undamaged copy"},
      {"body count above the maximum", header + u64Bytes(0) + u64Bytes(100001),
       "The saved encrypted data holds 100001 batches, more than the 100000 that encrypted data holds: the bytes "
       "are damaged; give an undamaged copy"},
      // An internal assertion naming its source file refused this.
      {"body count other than metadata", header + u64Bytes(1) + u64Bytes(0),
       "The saved encrypted data holds 0 batches where its header says 1: the bytes are damaged; give an undamaged "
       "copy"},
      {"metadata missing", header, "Unexpected end of stream"},
      {"body count missing", header + u64Bytes(0), "Unexpected end of stream"},
      {"truncated batch", oneBatch.substr(0, oneBatch.size() - 5), ""},
      {"item count above the maximum", header + u64Bytes(1) + u64Bytes(1) + batchHeader + u64Bytes(100001),
       "The loaded value ("},
      {"batch of another context",
       header + u64Bytes(1) + u64Bytes(1) + test::savedContent(savedBytes(dataOf(*tileMockup(), {{1}}).getBatch(0))),
       "mismatching contexts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // sealedForm adds a check value that fits the damaged content, so the refusal comes from
    // reading the content and not from the check value.
    const std::string msg = errorOf<std::runtime_error>([&] { loadFromBytes(*he, test::sealedForm(c.bytes)); });
    EXPECT_NE(msg.find(c.message), std::string::npos) << msg;
    // The free loader returns no object when it throws, so a second load goes into a container
    // whose count can be read afterwards.
    EncryptedData target(*he);
    std::istringstream in(test::sealedForm(c.bytes), std::ios::binary);
    EXPECT_THROW(target.load(in), std::runtime_error);
    EXPECT_EQ(target.getNumBatches(), 0u);
  }
}

TEST(EncryptedDataTest, LoadingIntoAFilledObjectIsRefused)
{
  auto he = tileMockup();
  EncryptedData data = dataOf(*he, {{1}});
  // The source holds two batches and the target one, so the "1 batch" in the error is the count of
  // the target.
  std::istringstream in(savedBytes(dataOf(*he, {{2}, {3}})), std::ios::binary);
  EXPECT_EQ(errorOf<std::logic_error>([&] { data.load(in); }),
            "data loads only into an empty EncryptedData, and this one holds 1 batch: load into a new EncryptedData");
  EXPECT_EQ(tagsOf(*he, data), (std::vector<std::vector<double>>{{1}}));

  EncryptedBatch batch = batchOf(*he, {1});
  std::istringstream batchIn(savedBytes(batchOf(*he, {2})), std::ios::binary);
  EXPECT_EQ(
      errorOf<std::logic_error>([&] { batch.load(batchIn); }),
      "a batch loads only into an empty EncryptedBatch, and this one holds 1 item: load into a new EncryptedBatch");
  EXPECT_EQ(batch.getNumItems(), 1u);
  EXPECT_EQ(errorOf<std::out_of_range>([&] { data.getBatch(3); }),
            "i < numBatches: batch index i = 3 is out of range for 1 batches");
}

// Items and batches of another context would be saved under this context's id and never load
// again: they are refused, and nothing is added.
TEST(EncryptedDataTest, ItemsAndBatchesOfAnotherContextAreRefused)
{
  auto he = tileMockup();
  auto other = tileMockup();
  const ItemPtr own = itemOf(*he, 1);
  const ItemPtr foreign = itemOf(*other, 2);
  EncryptedBatch batch(*he);
  // All rows work on the same batch, and the count is checked after each, so an item left behind
  // by one row fails there. In addItems the own item comes first: adding one by one up to the
  // foreign item would leave a count of 1.
  const struct
  {
    const char* name;
    std::function<void()> call;
    std::string message;
  } rows[] = {
      {"addItem", [&] { batch.addItem(foreign); },
       "operand belongs to another context: make both with the same HeContext object (encrypt or encode the one with "
       "the context of the other)"},
      {"addItems",
       [&] {
         batch.addItems({own, foreign});
       },
       "operand belongs to another context: make both with the same HeContext object (encrypt or encode the one with "
       "the context of the other)"},
      {"null item", [&] { batch.addItem(nullptr); }, "EncryptedBatch.add_item: the item is null"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(errorOf<std::invalid_argument>(row.call), row.message);
    EXPECT_EQ(batch.getNumItems(), 0u);
  }
  // Both foreign containers are filled within their own context, so it is the step into data that
  // has to fail.
  EncryptedBatch foreignBatch(*other);
  foreignBatch.addItem(foreign);
  EncryptedData data(*he);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { data.addBatch(foreignBatch); }),
            "operand belongs to another context: make both with the same HeContext object (encrypt or encode the one "
            "with the context of the other)");
  EncryptedData foreignData(*other);
  foreignData.addBatch(foreignBatch);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { data.addEncryptedData(foreignData); }),
            "operand belongs to another context: make both with the same HeContext object (encrypt or encode the one "
            "with the context of the other)");
  EXPECT_EQ(data.getNumBatches(), 0u);
}

// ---------------------------------------------------------------- sharing and access

TEST(EncryptedDataTest, CopiesShareTensorsButNotLists)
{
  auto he = tileMockup();
  EncryptedBatch batch = batchOf(*he, {1});
  EncryptedData data(*he);
  data.addBatch(batch);
  // The item is added after addBatch, so a count of 1 in data shows that the container has a list
  // of its own.
  batch.addItem(itemOf(*he, 2));
  EXPECT_EQ(data.getBatch(0).getNumItems(), 1u);
  EXPECT_EQ(data.getBatch(0).getItem(0), batch.getItem(0)); // the same tensor

  // The same in the other direction: adding to a copy of the stored batch leaves the container's
  // batch with one item.
  EncryptedBatch copy = data.getBatch(0);
  copy.addItem(itemOf(*he, 3));
  EXPECT_EQ(data.getBatch(0).getNumItems(), 1u);
  EXPECT_EQ(data.getFirstItem(), batch.getItem(0));

  EncryptedBatch both(*he);
  both.addItems(batch.getItems());
  EXPECT_EQ(tagsOf(*he, both), (std::vector<double>{1, 2}));
}

TEST(EncryptedDataTest, IndexErrors)
{
  auto he = tileMockup();
  const EncryptedData data = dataOf(*he, {{}});
  EXPECT_THROW(EncryptedBatch(*he).getItem(0), std::out_of_range);
  EXPECT_THROW(data.getFirstItem(), std::out_of_range); // batch 0 holds no item
  EXPECT_EQ(errorOf<std::out_of_range>([&] { data.getBatch(1); }),
            "i < numBatches: batch index i = 1 is out of range for 1 batches");
}

TEST(EncryptedDataTest, ContainersKeepTheirContextAlive)
{
  auto he = tileMockup();
  // The id is read before the reset because he is null afterwards. A weak_ptr does not keep the
  // context, so if it has not expired, the containers or their items hold it; the ASSERT ends the
  // test before they are used with a context that is gone.
  const int id = he->getContextId();
  EncryptedData data = dataOf(*he, {{1}});
  EncryptedBatch batch = batchOf(*he, {2});
  std::weak_ptr<HeContext> weak = he;
  he.reset();
  ASSERT_FALSE(weak.expired());
  EXPECT_EQ(data.getContextId(), id);
  EXPECT_EQ(batch.getContextId(), id);
  EXPECT_FALSE(savedBytes(data).empty());
}

TEST(EncryptedDataTest, DebugPrint)
{
  auto he = tileMockup();
  const EncryptedData data = dataOf(*he, {{1, 11}, {21}});
  std::ostringstream none;
  data.debugPrint("title", VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");

  std::ostringstream regular;
  data.debugPrint("", VERBOSITY_REGULAR, regular);
  // Numbers in the printout start at 1 while indexes start at 0, so batch 0 prints as "Batch #1".
  // The expected text comes from each item's own debugPrint, so it follows changes in the item
  // format. The empty title adds no line, where "inputs" below adds one.
  std::ostringstream expected;
  expected << "Batch #1\n";
  data.getBatch(0).getItem(0)->debugPrint("item #1", VERBOSITY_REGULAR, expected);
  data.getBatch(0).getItem(1)->debugPrint("item #2", VERBOSITY_REGULAR, expected);
  expected << "Batch #2\n";
  data.getBatch(1).getItem(0)->debugPrint("item #1", VERBOSITY_REGULAR, expected);
  EXPECT_EQ(regular.str(), expected.str());

  std::ostringstream titled;
  data.debugPrint("inputs", VERBOSITY_REGULAR, titled);
  EXPECT_EQ(titled.str(), "inputs\n" + expected.str());
}

// ---------------------------------------------------------------- storages

TEST(EncryptedDataTest, OutputStorageWritesOneBufferPerBatch)
{
  auto he = tileMockup();
  StorageDir dir;
  auto storage = dir.create();
  EncryptedData out(*he);
  out.attachOutputStorage(storage);
  // The "header" buffer is there as soon as the storage is attached, before a batch is added.
  EXPECT_TRUE(dir.has("header"));
  const std::vector<std::vector<double>> written = {{1, 11}, {21}, {31, 41}};
  for (const auto& tags : written)
    out.addBatch(batchOf(*he, tags));
  // addBatch writes each batch at once under its index, from "batch-0" on. The container keeps the
  // count but not the batches, so getBatch(0) throws although getNumBatches() gives 3, and
  // saveToFile is refused as well.
  EXPECT_TRUE(dir.has("batch-0") && dir.has("batch-1") && dir.has("batch-2"));
  EXPECT_FALSE(dir.has("batch-3"));
  EXPECT_EQ(out.getNumBatches(), 3u);
  EXPECT_THROW(out.getBatch(0), std::out_of_range); // nothing in memory
  EXPECT_THROW(out.saveToFile(dir.dir.file("x.bin")), std::runtime_error);

  // Without the flush there is no "metadata", and the storage cannot be opened for input.
  EXPECT_FALSE(dir.has("metadata"));
  // The error names the buffer that is absent, so the search for "metadata" tells this failure
  // from others.
  EXPECT_NE(errorOf<std::runtime_error>([&] { loadEncryptedData(*he, dir.open()); }).find("metadata"),
            std::string::npos);

  out.flushToStorage();
  auto in = loadEncryptedData(*he, dir.open());
  EXPECT_TRUE(in->isInputStorageAttached());
  EXPECT_EQ(in->getNumBatches(), 3u);
  EXPECT_EQ(tagsOf(*he, *in), written);
  EXPECT_EQ(valuesOf(*he, *in->getFirstItem()), valuesOf(*he, *itemOf(*he, 1)));
  // Every call reads the buffer again: new tensors each time.
  EXPECT_NE(in->getBatch(1).getItem(0), in->getBatch(1).getItem(0));
}

// The mended fault: a container attached for input counted a batch added to it, that getBatch
// then looked for in the storage.
TEST(EncryptedDataTest, AddBatchToAnInputStorageIsRefused)
{
  auto he = tileMockup();
  StorageDir dir;
  writeToStorage(*he, dir.create(), {{1}});
  auto in = loadEncryptedData(*he, dir.open());
  EXPECT_THROW(in->addBatch(batchOf(*he, {2})), std::runtime_error);
  EXPECT_EQ(in->getNumBatches(), 1u);
  EXPECT_EQ(tagsOf(*he, *in), (std::vector<std::vector<double>>{{1}}));
}

// The mended fault: a batch buffer copied from another storage was read with the metadata (and
// its values record) of this one. The metadata lists each batch buffer's check value; a storage
// whose metadata has no list (written by earlier builds) is read unchecked.
TEST(EncryptedDataTest, BatchBuffersAreCheckedAgainstTheirMetadata)
{
  auto he = tileMockup();
  StorageDir a;
  StorageDir b;
  writeToStorage(*he, a.create(), {{1}, {2}});
  writeToStorage(*he, b.create(), {{5}, {6}});
  // Puts the batch with tag 6 in place of the one with tag 2. overwrite_existing is needed because
  // copy_file otherwise reports an error when the target exists.
  std::filesystem::copy_file(b.root() / "batch-1", a.root() / "batch-1",
                             std::filesystem::copy_options::overwrite_existing);
  // Attaching succeeds and batch 0 still loads: the check value of a batch buffer is compared when
  // getBatch reads that buffer, not on attaching.
  const auto in = loadEncryptedData(*he, a.open());
  EXPECT_EQ(tagsOf(*he, in->getBatch(0)), std::vector<double>{1});
  EXPECT_EQ(errorOf<std::runtime_error>([&] { in->getBatch(1); }),
            "EncryptedData: the storage buffer \"batch-1\" is not the batch that the storage's \"metadata\" "
            "lists (its check value differs): it was copied from another save. Write the data again into an empty "
            "storage (attach_output_storage, encode_encrypt or add_batch, then flush_to_storage) and do not mix the "
            "buffers of different storages");
  // The same buffers under metadata of the earlier form (the count alone) are read as they are.
  {
    // The metadata is replaced with the bare count 2. The inner block releases the writing storage
    // before the next load opens the same root.
    std::filesystem::remove(a.root() / "metadata");
    const auto storage = a.open();
    std::unique_ptr<Buffer> meta = storage->openForWrite("metadata");
    BinIoUtils::writeSizeT(meta->out(), 2);
    meta->close();
  }
  // With no check value to compare, batch 1 loads with tag 6, the batch copied from the other
  // storage.
  EXPECT_EQ(tagsOf(*he, *loadEncryptedData(*he, a.open())), (std::vector<std::vector<double>>{{1}, {6}}));
  // Metadata whose list does not match its count is refused when attaching.
  {
    std::filesystem::remove(a.root() / "metadata");
    const auto storage = a.open();
    std::unique_ptr<Buffer> meta = storage->openForWrite("metadata");
    // The error expected below reports 1 check value for 2 batches, the 1 and the 2 written here
    // around the single value 7. loadEncryptedData itself raises it, before a batch is asked for.
    BinIoUtils::writeSizeT(meta->out(), 0x4544424345444154ULL);
    BinIoUtils::writeSizeT(meta->out(), 1);
    BinIoUtils::writeSizeT(meta->out(), 7);
    BinIoUtils::writeSizeT(meta->out(), 2);
    meta->close();
  }
  EXPECT_NE(errorOf<std::runtime_error>([&] {
              loadEncryptedData(*he, a.open());
            }).find("the saved metadata lists 1 batch check values for 2 batches"),
            std::string::npos);
}

TEST(EncryptedDataTest, AttachingIsRefusedForPopulatedOrBatchObjects)
{
  auto he = tileMockup();
  StorageDir dir;
  EncryptedData populated = dataOf(*he, {{1}});
  // The refusal keeps a container from holding some batches in memory and others in a storage.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { populated.attachOutputStorage(dir.create()); }),
            "This object is already fully or partially populated, can only attach a storage to a completely empty "
            "object");
  EncryptedBatch batch(*he);
  // EncryptedBatch has attachOutputStorage too but supports no storage, so even an empty batch is
  // refused.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { batch.attachOutputStorage(dir.create()); }),
            "This object type doesn't support Storage");
}

// addEncryptedData from every kind of source; "self" appends the container to itself.
TEST(EncryptedDataTest, AddEncryptedDataFromEverySource)
{
  auto he = tileMockup();
  using Tags = std::vector<std::vector<double>>;
  enum Source
  {
    MEMORY,
    SELF,
    INPUT_STORAGE,
  };
  struct Case
  {
    std::string name;
    Source source;
    bool toOutputStorage; // the destination streams into a storage
    Tags expected;
  };
  const Tags first = {{1}};
  const Tags other = {{11, 12}, {21}};
  // Each expected list starts with the batch of tag 1 that dst holds beforehand, so the appended
  // batches must come after it in their own order. For "self" the source grows during the call,
  // and {{1}, {1}} shows that just the one batch present at the start is appended.
  const std::vector<Case> cases = {
      {"memory onto memory", MEMORY, false, {{1}, {11, 12}, {21}}},
      {"self", SELF, false, {{1}, {1}}},
      {"input storage onto memory", INPUT_STORAGE, false, {{1}, {11, 12}, {21}}},
      {"input storage onto output storage", INPUT_STORAGE, true, {{1}, {11, 12}, {21}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StorageDir srcDir;
    StorageDir dstDir;
    EncryptedData dst(*he);
    // Has to come before the first addBatch, since a populated container refuses a storage.
    if (c.toOutputStorage)
      dst.attachOutputStorage(dstDir.create());
    dst.addBatch(batchOf(*he, first.at(0)));
    if (c.source == SELF) {
      dst.addEncryptedData(dst);
    } else if (c.source == MEMORY) {
      dst.addEncryptedData(dataOf(*he, other));
    } else {
      writeToStorage(*he, srcDir.create(), other);
      dst.addEncryptedData(*loadEncryptedData(*he, srcDir.open()));
    }
    EXPECT_EQ(dst.getNumBatches(), c.expected.size());
    if (c.toOutputStorage) {
      // Batches sent to an output storage cannot be read back through dst, so it is flushed and
      // the same root is opened again for input.
      dst.flushToStorage();
      EXPECT_EQ(tagsOf(*he, *loadEncryptedData(*he, dstDir.open())), c.expected);
    } else {
      EXPECT_EQ(tagsOf(*he, dst), c.expected);
    }
  }
}

// The mended fault: a source attached for output holds no batch that can be read back; it was
// silently ignored.
TEST(EncryptedDataTest, AddEncryptedDataFromAnOutputStorageIsRefused)
{
  auto he = tileMockup();
  StorageDir dir;
  EncryptedData src(*he);
  src.attachOutputStorage(dir.create());
  src.addBatch(batchOf(*he, {1}));
  EncryptedData dst = dataOf(*he, {{2}});
  EXPECT_THROW(dst.addEncryptedData(src), std::runtime_error);
  EXPECT_EQ(tagsOf(*he, dst), (std::vector<std::vector<double>>{{2}}));
}

// One CKKS round trip through a file storage, within the scheme's tolerance.
TEST(EncryptedDataTest, SealRoundTripThroughFileStorage)
{
  auto he = tileSeal(32, 2);
  StorageDir dir;
  TTEncoder enc(*he);
  // The 32 values run from -1.5 to 29.5 and fill the 32 slots of one 4x8 tile.
  const DoubleTensor x = countingTensor({4, 8}, -1.5);
  EncryptedBatch batch(*he);
  for (double scale : {0.25, -0.5}) {
    // multiplyScalar works in place, so each round scales a copy; x stays as the reference for the
    // comparison below.
    DoubleTensor t = x;
    t.multiplyScalar(scale);
    auto item = std::make_shared<CTileTensor>(*he);
    enc.encodeEncrypt(*item, TTShape({4, 8}), t);
    batch.addItem(item);
  }
  EncryptedData out(*he);
  out.attachOutputStorage(dir.create());
  out.addBatch(batch);
  out.flushToStorage();

  auto in = loadEncryptedData(*he, dir.open());
  ASSERT_EQ(in->getNumBatches(), 1u);
  // The batch is fetched once and kept, since each getBatch call reads the storage again.
  const EncryptedBatch back = in->getBatch(0);
  ASSERT_EQ(back.getNumItems(), 2u);
  const std::vector<double> plain = x.getFlattened();
  // The order has to match the loop that built the batch: item 0 was scaled by 0.25 and item 1 by
  // -0.5, so the first element, -1.5, is expected back as -0.375 and 0.75.
  const double scales[] = {0.25, -0.5};
  for (int i = 0; i < 2; ++i) {
    const std::vector<double> got = valuesOf(*he, *back.getItem(i));
    // Checked before the loop, which indexes got by the size of plain.
    ASSERT_EQ(got.size(), plain.size());
    for (std::size_t k = 0; k < plain.size(); ++k)
      EXPECT_NEAR(got[k], plain[k] * scales[i], 1e-3) << "item " << i << " element " << k;
  }
}

} // namespace orvane::encrypted_data_test
