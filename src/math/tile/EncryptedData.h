#pragma once

#include "hebase/utils/Saveable.h"

#include <cstddef>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace orvane {

class HeContext;
class CTileTensor;
class Storage;

/// EncryptedBatch is one batch of encrypted model inputs: an ordered list of items, each an
/// encrypted tile tensor held through a shared pointer to a const tensor. The items of a batch are
/// the different inputs of one group of samples (for example the samples and their labels) and
/// have the same number of elements along the batch dimension; the callers that build batches keep
/// that true.
///
/// A copy copies the list of pointers: the copy and its source share the tensors, and adding an
/// item to one does not change the other. The batch shares ownership of its context, as tiles do.
///
/// Saved form: the header ("EncryptedBatch"), the item count (8 bytes), then every item in its
/// complete saved form.
class EncryptedBatch : public Saveable
{
public:
  /// Largest item count that load accepts.
  static constexpr std::size_t MAX_LOADED_ITEMS = 100000;

  /// An empty batch on the context.
  explicit EncryptedBatch(const HeContext& he);
  EncryptedBatch(const EncryptedBatch& src) = default;
  EncryptedBatch& operator=(const EncryptedBatch& src) = default;
  ~EncryptedBatch() override;

  /// Returns the context.
  const HeContext& getHeContext() const { return *he; }
  int getContextId() const override;

  std::size_t getNumItems() const { return items.size(); }
  /// Returns the shared pointer of item i.
  /// @throws std::out_of_range for i at or beyond the number of items.
  std::shared_ptr<const CTileTensor> getItem(std::size_t i) const { return items.at(i); }
  /// Returns a copy of the list of pointers.
  std::vector<std::shared_ptr<const CTileTensor>> getItems() const { return items; }
  /// Appends the pointer (the tensor is shared, not copied).
  /// @throws std::invalid_argument "EncryptedBatch.add_item: the item is null"; "operand belongs
  ///         to another context" for a tensor of another context (it could not be loaded back).
  void addItem(std::shared_ptr<const CTileTensor> item);
  /// Appends each pointer in order; nothing is appended when one is refused.
  /// @throws as addItem.
  void addItems(const std::vector<std::shared_ptr<const CTileTensor>>& newItems);

  /// Writes the item count, then every item with its header.
  void saveImpl(std::ostream& stream) const override;
  /// Reads the items into a new list and takes it when all of them loaded.
  /// @throws std::logic_error "a batch loads only into an empty EncryptedBatch, ..." (has items).
  /// @throws std::runtime_error for a count above MAX_LOADED_ITEMS or a truncated stream; the
  ///         header and body errors of the items.
  void loadImpl(std::istream& stream) override;
  std::string getClassNameImpl() const override { return "EncryptedBatch"; }

private:
  const HeContext* he;
  std::shared_ptr<const HeContext> heOwner;
  std::vector<std::shared_ptr<const CTileTensor>> items;

  // validateItem refuses a null item or one of another context.
  void validateItem(const std::shared_ptr<const CTileTensor>& item) const;
};

/// EncryptedData is the saveable container in which encrypted model inputs (and outputs) travel
/// between the client that encrypts them and the server that computes on them: an ordered list of
/// batches (EncryptedBatch). It shares ownership of its context, as tiles do.
///
/// Three modes, fixed once a storage is attached (there is no detach):
/// - In memory (after construction): batches are added to and read from memory; save and load
///   work. Copies of batches are shallow: pointers are copied, never ciphertexts.
/// - Output storage (attachOutputStorage on an empty container writes "header"): every addBatch
///   writes the next buffer "batch-<n>" and keeps nothing in memory. A producer must call
///   flushToStorage after the last batch: only it writes "metadata" (the batch count), without
///   which the storage cannot be opened for input.
/// - Input storage (attachInputStorage, or loadEncryptedData with a storage): the count comes from
///   "metadata" and getBatch reads "batch-<i>" again on every call; addBatch is refused.
///
/// The values record: what the encoder that filled the container checked the values for, in that
/// encoder's own form (a gradient-descent fit's encoder records the settings its bound on the
/// scores holds for), read by the model before it trains on the batches. Adding a batch drops it:
/// the encoder did not see the new values.
///
/// Saved form: the header ("EncryptedData"), the metadata (the batch count, 8 bytes; with a values
/// record, first the tag "EDVR" as 8 bytes, then the record as a string; in a storage, then the tag
/// "EDBC" as 8 bytes, the count and the check value of every batch buffer, 8 bytes each), the body
/// count (8 bytes, equal to the metadata count), then every batch in its complete saved form. Data
/// saved before records existed loads with none. An input storage's batch whose buffer's check value
/// is not the one its metadata lists (a buffer copied from another storage, for which the record
/// does not hold) is refused when read; a storage written before the list existed is read unchecked.
class EncryptedData : public Saveable
{
public:
  /// Largest batch count that load and attachInputStorage accept.
  static constexpr std::size_t MAX_LOADED_BATCHES = 100000;
  /// Largest values record that load and attachInputStorage accept (bytes).
  static constexpr int64_t MAX_LOADED_RECORD = int64_t{1} << 28;

  /// An empty container on the context: no batches, attached to no storage.
  explicit EncryptedData(const HeContext& he);
  EncryptedData(const EncryptedData& src) = default;
  EncryptedData& operator=(const EncryptedData& src) = default;
  ~EncryptedData() override;

  /// Returns the context.
  const HeContext& getHeContext() const { return *he; }
  int getContextId() const override;

  /// Returns the number of batches, counting those kept in an attached storage.
  std::size_t getNumBatches() const { return numBatches; }
  /// Returns batch i: a copy sharing the stored tensors, or with an input storage the batch read
  /// again from its buffer.
  /// @throws std::out_of_range "i < numBatches: batch index i = <i> is out of range for <n>
  ///         batches" for i at or beyond the count.
  /// @throws std::out_of_range with an output storage (its batches are not kept in memory).
  /// @throws the storage's error when the buffer is missing; the batch's load errors;
  ///         std::runtime_error "EncryptedData: the storage buffer "batch-<i>" is not the batch that
  ///         the storage's "metadata" lists ..." for a buffer copied from another storage.
  EncryptedBatch getBatch(std::size_t i) const;
  /// Returns item 0 of batch 0, sharing the tensor.
  /// @throws std::out_of_range for an empty container ("i < numBatches: ...") or an empty batch;
  ///         getBatch's other errors (an output storage, the storage's and the load's errors).
  std::shared_ptr<const CTileTensor> getFirstItem() const;
  /// Appends a batch: in memory a copy sharing its tensors; with an output storage the batch is
  /// written to the buffer "batch-<n>" and not kept.
  /// @throws std::invalid_argument "operand belongs to another context" for a batch of another
  ///         context; std::runtime_error with an input storage (the container is left
  ///         unchanged); the storage's errors.
  void addBatch(const EncryptedBatch& batch);
  /// Appends every batch of other, in order, through addBatch: those it holds in memory, or those
  /// of its input storage (read one at a time). The count is taken first, so other may be this
  /// container (its batches are then doubled). With this container in memory the batches are
  /// appended only when all of them were read.
  /// @throws std::runtime_error when other is attached to an output storage (its batches cannot
  ///         be read back), before anything changes; addBatch's and getBatch's errors.
  void addEncryptedData(const EncryptedData& other);

  /// Returns the values record (empty when there is none).
  const std::string& getValuesRecord() const { return valuesRecord; }
  /// Sets the values record of the batches held now; addBatch drops it.
  void setValuesRecord(std::string record) { valuesRecord = std::move(record); }

  /// Prints "Batch #<b>" for every batch and the debugPrint of each of its items under the title
  /// "item #<i>"; nothing at VERBOSITY_NONE.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// Writes the values record, when there is one, and the batch count.
  void saveMetadata(std::ostream& stream) const override;
  /// Reads the values record, when there is one, and the batch count.
  /// @throws std::runtime_error for a count above MAX_LOADED_BATCHES, a record above
  ///         MAX_LOADED_RECORD bytes or a truncated stream.
  void loadMetadata(std::istream& stream) override;
  /// Writes the body count, then every batch with its header.
  /// @throws assert_error when a storage is attached or the count does not match the batches.
  void saveImpl(std::ostream& stream) const override;
  /// Reads the batches into a new list and takes it when all of them loaded (otherwise the count
  /// returns to its value before the metadata was read).
  /// @throws std::logic_error "data loads only into an empty EncryptedData, ..." (has batches);
  ///         assert_error "numElementsToLoad == numBatches" (body count other than the metadata
  ///         count); std::runtime_error for a count above MAX_LOADED_BATCHES or
  ///         a truncated stream; the batches' load errors.
  void loadImpl(std::istream& stream) override;
  std::string getClassNameImpl() const override { return "EncryptedData"; }
  bool allowsStorage() const override { return true; }

private:
  const HeContext* he;
  std::shared_ptr<const HeContext> heOwner;
  std::vector<EncryptedBatch> batches;
  uint64_t numBatches = 0;
  std::string valuesRecord;
  // The check values of the batch buffers written to an output storage, or listed by an input
  // storage's metadata (empty for data written before the list existed).
  std::vector<uint64_t> batchChecks;
  // The count, record and checks before loadMetadata, restored when the body that follows fails to load.
  uint64_t numBatchesBeforeLoad = 0;
  std::string valuesRecordBeforeLoad;
  std::vector<uint64_t> batchChecksBeforeLoad;

  // batchBufferName returns the storage buffer name of batch i.
  static std::string batchBufferName(std::size_t i);
  // readBatchFromStorage loads batch i from the input storage.
  EncryptedBatch readBatchFromStorage(std::size_t i) const;
};

/// Loads any saved object from the stream with the context and returns it as an EncryptedData.
/// @throws std::runtime_error "<Buffer|File> holds <the saved kind>, not <the EncryptedData kind>: <the call that loads
/// it>." for another class; the load errors.
std::shared_ptr<EncryptedData> loadEncryptedData(const HeContext& he, std::istream& in);

/// loadEncryptedData from a file.
/// @throws std::runtime_error "Failed to open file <path>"; as loadEncryptedData.
std::shared_ptr<EncryptedData> loadEncryptedDataFromFile(const HeContext& he, const std::string& path);

/// Returns a new EncryptedData attached to the storage for input (its "header" is checked and its
/// "metadata" read); no batch is read yet.
/// @throws the storage's error when "header" or "metadata" is missing; the header errors.
std::shared_ptr<EncryptedData> loadEncryptedData(const HeContext& he, std::shared_ptr<Storage> storage);

} // namespace orvane
