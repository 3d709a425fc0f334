#pragma once

#include "hebase/utils/Saveable.h"

#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace orvane {

class AesBitwiseHTable;
class HeContext;

/// AesHTable holds the powers H^1 ... H^(m+1) of the GCM hash subkey H (the AES encryption of
/// the zero block) under encryption, for checking GCM tags under HE without the key: m is the
/// largest number of AES blocks authenticated together. Entry t (H^(t+1)) lies in batch
/// t / slotCount, slot t mod slotCount; each batch is an AesBitwiseHTable (16 bytes, GCM bit
/// order) encrypted at the top chain index, later slots of the last batch holding 0.
///
/// Saved under the class name "AesHTable" (loadable through Saveable::load): whether it is
/// initialised, then m (signed 32-bit) and the batches. The table keeps its context alive as
/// its tiles do; the hash subkey and its powers appear in no message and their working copies
/// are wiped. A failed heEncrypt or load leaves the table as it was.
class AesHTable : public Saveable
{
public:
  /// An empty table: not initialised, m = 0, no batches.
  AesHTable(const HeContext& he, Verbosity verbosity = VERBOSITY_NONE);
  ~AesHTable() override;
  AesHTable(const AesHTable&) = delete;
  AesHTable& operator=(const AesHTable&) = delete;

  /// Computes H from a plain AES key and encrypts H^1 ... H^(m+1); m = 0 stands for the slot
  /// count (two batches, the second holding H^(slotCount+1) alone).
  /// @throws std::runtime_error "Unsupported AES key size: <bits>-bit"; std::invalid_argument
  ///         when m + 1 exceeds 2147483647 (m is saved as a signed 32-bit number); nothing
  ///         changes on any failure.
  void heEncrypt(const std::vector<uint8_t>& key, unsigned sizeMaxAuthGroup);

  /// Returns ceil((m + 1) / slotCount): 1 for a table that is not initialised.
  int getRequiredNumBatches() const;
  /// Returns m.
  int getSizeMaxAuthGroup() const { return sizeMaxAuthGroup; }

  /// @throws assert_error "initialized".
  void validateInit() const;
  /// Checks the invariants: no batches and m = 0 before initialisation, afterwards exactly the
  /// required number of batches, none null, each valid with one chain index.
  /// @throws assert_error "sizeMaxAuthGroup == 0 && hTableBatches.empty()",
  ///         "hTableBatches.size() == getRequiredNumBatches()" (with the counts),
  ///         "hTableBatch != nullptr"; the errors of AesElement::validate(true).
  void validateLegal() const;

  /// Sets every batch to chainIndex, after validateInit and validateLegal.
  void setChainIndex(int chainIndex);
  /// Returns the chain index of batch 0, after validateInit and validateLegal.
  int getChainIndex() const;
  /// Returns the context.
  const HeContext& getHeContext() const { return he; }
  /// Returns the batches, batch 0 first.
  const std::vector<std::shared_ptr<AesBitwiseHTable>>& getHTableBatches() const { return hTableBatches; }
  /// Returns whether heEncrypt or load filled the table.
  bool isInitialized() const { return initialized; }

  /// Returns 0 for a table that is not initialised, else (number of batches) x 128; after
  /// validateLegal.
  int getNumUsedTiles() const;

  /// Prints nothing below VERBOSITY_REGULAR; otherwise "AES H table <title>:", then m and every
  /// batch, or "Not initialized". Validates first.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  int getContextId() const override;
  /// Writes initialized and, when set, m and every batch body; after validateLegal.
  void saveImpl(std::ostream& stream) const override;
  /// Reads the body into a temporary table, one batch after the other, validates it and only
  /// then replaces this table.
  /// @throws std::runtime_error "The saved number of blocks <m> is below 1";
  ///         the errors of the element loader (at the first missing batch of a corrupt count)
  ///         and of validateLegal.
  void loadImpl(std::istream& stream) override;
  std::string getClassNameImpl() const override { return "AesHTable"; }

private:
  const HeContext& he;
  /// Shares the ownership of the context when it is held by a shared pointer.
  std::shared_ptr<const HeContext> heOwner;
  std::vector<std::shared_ptr<AesBitwiseHTable>> hTableBatches;
  int32_t sizeMaxAuthGroup = 0;
  bool initialized = false;
  Verbosity verbosity;
};

} // namespace orvane
