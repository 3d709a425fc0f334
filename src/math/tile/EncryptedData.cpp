/*
 * Groups encrypted tile tensors into batches and moves them between memory, streams and storage
 * buffers. A batch added to the container is either kept as shared pointers or written straight to
 * its own buffer, and numBatches counts both kinds, so the mode decides where getBatch looks.
 * Loading runs in two steps that share state: loadMetadata sets the count, record and check values
 * and keeps the previous ones, then loadImpl compares the body with that count and puts the
 * previous ones back on failure. Both classes read into a local list and swap it in at the end.
 */
#include "math/tile/EncryptedData.h"

#include "hebase/HeContext.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/SaveableHeader.h"
#include "hebase/utils/SaveableLoadAs.h"
#include "hebase/utils/Storage.h"
#include "math/tile/CTileTensor.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

namespace orvane {

namespace {

// ENCRYPTED_DATA_RECORD_TAG, "EDVR" in its low bytes, opens saved metadata that holds a values record.
constexpr std::size_t ENCRYPTED_DATA_RECORD_TAG = 0x4544565245444154ULL;
// ENCRYPTED_DATA_CHECKS_TAG, "EDBC" in its low bytes, opens the list of the batch buffers' check values.
constexpr std::size_t ENCRYPTED_DATA_CHECKS_TAG = 0x4544424345444154ULL;

} // namespace

namespace {

// registerEncryptedDataLoader registers the loader of a container class T under className.
template <class T>
bool registerEncryptedDataLoader(const std::string& className)
{
  // The lambda has no captures: the class to build comes from T alone. It receives a header that
  // was already read, so it continues with loadAfterLoadingHeader; a plain load would look for a
  // second header in the stream.
  return Saveable::internalRegisterSaveable(
      className, [](const HeContext& he, const SaveableHeader& header, std::istream& stream) {
        auto obj = std::make_shared<T>(he);
        obj->loadAfterLoadingHeader(stream, header);
        return std::static_pointer_cast<Saveable>(obj);
      });
}

// The batch loader first, then the container's.
const bool encryptedBatchLoaderRegistered = registerEncryptedDataLoader<EncryptedBatch>("EncryptedBatch");
// Registration is a side effect of initializing this namespace-scope constant, so it happens
// during static initialization without an explicit call. The class name must stay equal to what
// getClassNameImpl returns.
const bool encryptedDataLoaderRegistered = registerEncryptedDataLoader<EncryptedData>("EncryptedData");

// toEncryptedData returns the loaded object as an EncryptedData, or refuses its class.
std::shared_ptr<EncryptedData> toEncryptedData(const std::shared_ptr<Saveable>& obj)
{
  // The cast shares ownership with obj and yields null, rather than throwing, when the object is
  // of another class.
  auto res = std::dynamic_pointer_cast<EncryptedData>(obj);
  if (!res)
    throw std::runtime_error(SaveableHeader::describeUnexpectedClass("EncryptedData", obj->getClassNameImpl()));
  return res;
}

} // namespace

// ---- EncryptedBatch ----

EncryptedBatch::EncryptedBatch(const HeContext& heVal) : he(&heVal), heOwner(heVal.getSharedOwner()) {}

EncryptedBatch::~EncryptedBatch() = default;

int EncryptedBatch::getContextId() const { return he->getContextId(); }

// Contexts are compared by address, not by getContextId, so two separate HeContext objects never
// match here even if their ids are equal.
void EncryptedBatch::validateItem(const std::shared_ptr<const CTileTensor>& item) const
{
  if (!item)
    throw std::invalid_argument("EncryptedBatch.add_item: the item is null");
  // A batch saves its items under its own context id: another context's item could never load.
  if (&item->getHeContext() != he)
    throw std::invalid_argument("operand belongs to another context: make both with the same HeContext object (encrypt "
                                "or encode the one with the context of the other)");
}

void EncryptedBatch::addItem(std::shared_ptr<const CTileTensor> item)
{
  validateItem(item);
  items.push_back(std::move(item));
}

void EncryptedBatch::addItems(const std::vector<std::shared_ptr<const CTileTensor>>& newItems)
{
  // All items are checked before the first is appended. With three items of which the last is
  // null, the batch keeps its old list instead of gaining two.
  for (const auto& item : newItems)
    validateItem(item);
  items.insert(items.end(), newItems.begin(), newItems.end());
}

void EncryptedBatch::saveImpl(std::ostream& stream) const
{
  BinIoUtils::writeSizeT(stream, items.size());
  for (const auto& item : items)
    item->save(stream);
}

// Mirrors saveImpl: the count, then that many items, each with its own header. Items are built on
// this batch's context, which keeps the rule that validateItem enforces for added ones.
void EncryptedBatch::loadImpl(std::istream& stream)
{
  if (!items.empty())
    throw std::logic_error("a batch loads only into an empty EncryptedBatch, and this one holds " +
                           std::to_string(items.size()) + (items.size() == 1 ? " item" : " items") +
                           ": load into a new EncryptedBatch");
  const std::size_t n = BinIoUtils::readSizeTChecked(stream, MAX_LOADED_ITEMS);
  std::vector<std::shared_ptr<const CTileTensor>> loaded;
  // The reservation is capped because the count comes from the stream: a damaged count of 90000
  // reserves 1024 pointers, and the list grows further only as items really load.
  loaded.reserve(std::min<std::size_t>(n, 1024));
  for (std::size_t i = 0; i < n; ++i) {
    auto item = std::make_shared<CTileTensor>(*he);
    item->load(stream);
    loaded.push_back(std::move(item));
  }
  // Reached only when all items loaded; an exception above leaves the batch empty as it was.
  items.swap(loaded);
}

// ---- EncryptedData ----

EncryptedData::EncryptedData(const HeContext& heVal) : he(&heVal), heOwner(heVal.getSharedOwner()) {}

EncryptedData::~EncryptedData() = default;

int EncryptedData::getContextId() const { return he->getContextId(); }

// Used for both writing and reading, so the names must not change or existing storages become
// unreadable. Numbering starts at 0: the first batch is "batch-0".
std::string EncryptedData::batchBufferName(std::size_t i) { return "batch-" + std::to_string(i); }

// Builds a fresh batch from the buffer on every call and caches nothing, so repeated reads of the
// same index repeat the whole load. The check value is compared before any item is parsed. An
// empty batchChecks means the metadata listed none, and the comparison is skipped.
EncryptedBatch EncryptedData::readBatchFromStorage(std::size_t i) const
{
  EncryptedBatch res(*he);
  std::unique_ptr<Buffer> buf = getInputStorage()->openForRead(batchBufferName(i));
  std::istream& in = buf->in();
  // The metadata's record was checked for the batches written with it: a buffer from another
  // storage, however sound its own check value, is not one of them.
  if (!batchChecks.empty() && buf->getCheckValue() != batchChecks.at(i))
    throw std::runtime_error("EncryptedData: the storage buffer \"" + batchBufferName(i) +
                             "\" is not the batch that the storage's \"metadata\" lists (its check value differs): "
                             "it was copied from another save. Write the data again into an empty storage "
                             "(attach_output_storage, encode_encrypt or add_batch, then flush_to_storage) and do not "
                             "mix the buffers of different storages");
  res.load(in);
  buf->close();
  return res;
}

// The order of the tests matters. The index is checked against numBatches first, which is valid in
// all modes; the batches vector is consulted last, because it stays empty while a storage is
// attached.
EncryptedBatch EncryptedData::getBatch(std::size_t i) const
{
  if (i >= numBatches)
    throw std::out_of_range("i < numBatches: batch index i = " + std::to_string(i) + " is out of range for " +
                            std::to_string(numBatches) + " batches");
  if (isInputStorageAttached())
    return readBatchFromStorage(i);
  if (isOutputStorageAttached())
    throw std::out_of_range("EncryptedData.get_batch: the batches of a container attached to an output storage "
                            "are in the storage and are not read back");
  return batches.at(i);
}

// getBatch returns a temporary, but getItem hands out a shared pointer by value, so the tensor
// outlives it. With an input storage this loads the whole of batch 0 to obtain one item.
std::shared_ptr<const CTileTensor> EncryptedData::getFirstItem() const { return getBatch(0).getItem(0); }

void EncryptedData::addBatch(const EncryptedBatch& batch)
{
  if (&batch.getHeContext() != he)
    throw std::invalid_argument("operand belongs to another context: make both with the same HeContext object (encrypt "
                                "or encode the one with the context of the other)");
  if (isInputStorageAttached())
    throw std::runtime_error("EncryptedData.add_batch: cannot add a batch to a container attached to an input "
                             "storage");
  // Placed after the refusals, so a rejected batch does not mark the container as populated.
  markPopulated();
  if (isOutputStorageAttached()) {
    // numBatches still holds the old count here, which is the index of the new batch: with two
    // batches present the buffer is "batch-2".
    std::unique_ptr<Buffer> buf = getOutputStorage()->openForWrite(batchBufferName(numBatches));
    batch.save(buf->out());
    buf->close();
    // Taken after close, when the whole batch has been written. Position in batchChecks equals the
    // batch index, which readBatchFromStorage relies on.
    batchChecks.push_back(buf->getCheckValue());
  } else {
    batches.push_back(batch);
  }
  // The count grows only after the write or the append succeeded, so an exception there leaves it
  // unchanged. Since the record is dropped next, a caller that wants one must call setValuesRecord
  // after its last addBatch.
  ++numBatches;
  valuesRecord.clear();
}

// Going through addBatch keeps the context check, the check values and the count in one place. A
// source without batches runs no addBatch and so leaves this container's values record as it is.
void EncryptedData::addEncryptedData(const EncryptedData& other)
{
  if (other.isOutputStorageAttached())
    throw std::runtime_error("EncryptedData.add_encrypted_data: the source is attached to an output storage; its "
                             "batches cannot be read back");
  if (isInputStorageAttached())
    throw std::runtime_error("EncryptedData.add_encrypted_data: cannot add batches to a container attached to an "
                             "input storage");
  // The count first: other may be this container, whose count grows below.
  const std::size_t n = other.getNumBatches();
  if (isOutputStorageAttached()) {
    // Streamed one batch at a time: a written buffer cannot be taken back anyway.
    for (std::size_t i = 0; i < n; ++i)
      addBatch(other.getBatch(i));
    return;
  }
  // Collecting first means a read that fails halfway changes nothing here. It also keeps
  // self-appending sound: the copies are complete before the batches vector starts to grow and may
  // reallocate.
  std::vector<EncryptedBatch> added;
  added.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    added.push_back(other.getBatch(i));
  for (const EncryptedBatch& b : added)
    addBatch(b);
}

void EncryptedData::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  if (!title.empty())
    out << title << std::endl;
  for (std::size_t b = 0; b < numBatches; ++b) {
    out << "Batch #" << b + 1 << std::endl;
    // Batches written to an output storage cannot be read back.
    if (isOutputStorageAttached()) {
      out << "(written to the output storage)" << std::endl;
      continue;
    }
    // Fetched once per batch, outside the item loop, because with an input storage each getBatch
    // call reads the buffer again. Printed numbers start at 1 while indices start at 0.
    const EncryptedBatch batch = getBatch(b);
    for (std::size_t i = 0; i < batch.getNumItems(); ++i)
      batch.getItem(i)->debugPrint("item #" + std::to_string(i + 1), verbosity, out);
  }
}

// The plain count comes last, after the optional tagged sections. With a record and two stored
// batches the order is: record tag, record, checks tag, 2, two check values, 2.
void EncryptedData::saveMetadata(std::ostream& stream) const
{
  if (!valuesRecord.empty()) {
    BinIoUtils::writeSizeT(stream, ENCRYPTED_DATA_RECORD_TAG);
    BinIoUtils::writeString(stream, valuesRecord);
  }
  // A list whose length differs from the count is left out, since loadMetadata would refuse it.
  if (!batchChecks.empty() && batchChecks.size() == numBatches) {
    BinIoUtils::writeSizeT(stream, ENCRYPTED_DATA_CHECKS_TAG);
    BinIoUtils::writeSizeT(stream, batchChecks.size());
    for (uint64_t c : batchChecks)
      BinIoUtils::writeSizeT(stream, c);
  }
  BinIoUtils::writeSizeT(stream, numBatches);
}

namespace {

// The refusal of a saved batch count above the loaders' bound.
std::string tooManyBatchesText(const std::string& where, std::size_t n)
{
  return "The saved encrypted data " + where + " " + std::to_string(n) + " batches, more than the " +
         std::to_string(EncryptedData::MAX_LOADED_BATCHES) +
         " that encrypted data holds: the bytes are damaged; give an undamaged copy";
}

} // namespace

void EncryptedData::loadMetadata(std::istream& stream)
{
  // The tag lies far above any batch count, so data saved without a record reads its count here.
  std::size_t n = BinIoUtils::readSizeT(stream);
  std::string record;
  if (stream && n == ENCRYPTED_DATA_RECORD_TAG) {
    record = BinIoUtils::readString(stream, MAX_LOADED_RECORD);
    n = BinIoUtils::readSizeT(stream);
  }
  // Data written to a storage lists the check value of every batch buffer.
  std::vector<uint64_t> checks;
  // The first number is either a tag or the count itself, and after each section the next number
  // is read into n again. The record section must therefore precede the checks section, as
  // saveMetadata writes them.
  if (stream && n == ENCRYPTED_DATA_CHECKS_TAG) {
    // Bounded before the resize, so a damaged length cannot ask for more than 100000 values,
    // 800000 bytes.
    const std::size_t k = BinIoUtils::readSizeTChecked(stream, MAX_LOADED_BATCHES);
    checks.resize(k);
    for (uint64_t& c : checks)
      c = BinIoUtils::readSizeT(stream);
    n = BinIoUtils::readSizeT(stream);
  }
  if (!stream)
    throw std::runtime_error("EncryptedData: the saved data is truncated");
  if (n > MAX_LOADED_BATCHES)
    throw std::runtime_error(tooManyBatchesText("header says", n));
  if (!checks.empty() && checks.size() != n)
    throw std::runtime_error("EncryptedData: the saved metadata lists " + std::to_string(checks.size()) +
                             " batch check values for " + std::to_string(n) +
                             " batches: it is damaged. Write the data again");
  // Members change only from here on, after all checks passed, so refused metadata leaves the
  // container untouched. The previous values are kept for loadImpl, whose body may still fail.
  numBatchesBeforeLoad = numBatches;
  valuesRecordBeforeLoad = valuesRecord;
  batchChecksBeforeLoad = batchChecks;
  numBatches = n;
  valuesRecord = std::move(record);
  batchChecks = std::move(checks);
}

void EncryptedData::saveImpl(std::ostream& stream) const
{
  always_assert(!isInputStorageAttached());
  always_assert(!isOutputStorageAttached());
  // loadImpl refuses a body whose count differs from the metadata's, so a mismatch must not be
  // written.
  always_assert(batches.size() == numBatches);
  BinIoUtils::writeSizeT(stream, batches.size());
  for (const EncryptedBatch& b : batches)
    b.save(stream);
}

// The emptiness test sits inside the try block on purpose: loadMetadata has already replaced the
// count. A container holding 2 batches that is asked to load 5 has numBatches 5 at this point, and
// the handler returns it to 2.
void EncryptedData::loadImpl(std::istream& stream)
{
  try {
    always_assert(!isInputStorageAttached());
    always_assert(!isOutputStorageAttached());
    if (!batches.empty())
      throw std::logic_error("data loads only into an empty EncryptedData, and this one holds " +
                             std::to_string(batches.size()) + (batches.size() == 1 ? " batch" : " batches") +
                             ": load into a new EncryptedData");
    const std::size_t numElementsToLoad = BinIoUtils::readSizeT(stream);
    if (numElementsToLoad > MAX_LOADED_BATCHES)
      throw std::runtime_error(tooManyBatchesText("holds", numElementsToLoad));
    if (numElementsToLoad != numBatches) {
      std::string text = "The saved encrypted data holds " + std::to_string(numElementsToLoad);
      text += numElementsToLoad == 1 ? " batch" : " batches";
      text +=
          " where its header says " + std::to_string(numBatches) + ": the bytes are damaged; give an undamaged copy";
      throw std::runtime_error(text);
    }
    std::vector<EncryptedBatch> loaded;
    loaded.reserve(std::min<std::size_t>(numElementsToLoad, 1024));
    for (std::size_t i = 0; i < numElementsToLoad; ++i) {
      EncryptedBatch b(*he);
      b.load(stream);
      loaded.push_back(std::move(b));
    }
    batches.swap(loaded);
    // Batches held in memory need no buffer checks.
    batchChecks.clear();
  } catch (...) {
    // batches needs no restoring, because it is swapped only after the last batch loaded.
    numBatches = numBatchesBeforeLoad;
    valuesRecord = valuesRecordBeforeLoad;
    batchChecks = batchChecksBeforeLoad;
    throw;
  }
}

// ---- Loading functions ----

std::shared_ptr<EncryptedData> loadEncryptedData(const HeContext& he, std::istream& in)
{
  return toEncryptedData(loadSaveableAs(he, in, "EncryptedData"));
}

std::shared_ptr<EncryptedData> loadEncryptedDataFromFile(const HeContext& he, const std::string& path)
{
  std::shared_ptr<EncryptedData> res;
  // readFile passes the opened stream to the callback, so the result leaves through the captured
  // res.
  Saveable::readFile(path, [&](std::istream& in) { res = loadEncryptedData(he, in); });
  return res;
}

std::shared_ptr<EncryptedData> loadEncryptedData(const HeContext& he, std::shared_ptr<Storage> storage)
{
  auto res = std::make_shared<EncryptedData>(he);
  // Attaching reads the metadata, not the batches; those are loaded later, one per getBatch call.
  res->attachInputStorage(storage);
  return res;
}

} // namespace orvane
