/*
 * Builds, checks, saves and loads the encrypted powers of a GCM hash subkey, cut into batches of
 * one slot count each. A table is filled by heEncrypt or by loadImpl, and both assemble the new
 * state aside and assign the members last. The number of batches always follows from
 * sizeMaxAuthGroup and the slot count through hTableBatchesFor: validateLegal enforces that tie,
 * and the saved form leaves the batch count out because loadImpl computes it again.
 */
#include "math/aes/AesHTable.h"

#include "hebase/HeContext.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/aes/AesUtils.h"
#include "math/aes/AesWipe.h"
#include "math/aes/impl/AesBitwiseHTable.h"
#include "math/aes/impl/AesBitwiseKey.h"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

namespace orvane {

namespace {

// Registration happens during static initialisation, so a saved table can be loaded by its class
// name. The header has been read by the time the loader runs, so it makes an empty table on the
// given context and reads only the body into it.
const bool aesHTableLoaderRegistered = Saveable::internalRegisterSaveable(
    "AesHTable", [](const HeContext& he, const SaveableHeader& header, std::istream& stream) {
      auto table = std::make_shared<AesHTable>(he, VERBOSITY_NONE);
      table->loadAfterLoadingHeader(stream, header);
      return std::static_pointer_cast<Saveable>(table);
    });

// ceil((m + 1) / slots) without overflow.
int64_t hTableBatchesFor(int64_t sizeMaxAuthGroup, int64_t slots) { return (sizeMaxAuthGroup + slots) / slots; }

} // namespace

AesHTable::AesHTable(const HeContext& he, Verbosity verbosity)
    : he(he), heOwner(he.getSharedOwner()), verbosity(verbosity)
{}

AesHTable::~AesHTable() = default;

void AesHTable::heEncrypt(const std::vector<uint8_t>& key, unsigned sizeMax)
{
  (void)aesHTableLoaderRegistered;
  AesBitwiseKey::validateMasterKeySize(static_cast<int64_t>(key.size() * AesUtils::numBitsInByte));
  const auto slots = static_cast<uint64_t>(he.slotCount());
  const uint64_t m = sizeMax == 0 ? slots : sizeMax;
  // m is 64 bits wide, so m + 1 cannot wrap even for the largest unsigned argument. The largest m
  // that passes is 2147483646.
  if (m + 1 > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
    throw std::invalid_argument("The authentication group of " + std::to_string(m) + " blocks is too large: at most " +
                                std::to_string(std::numeric_limits<int32_t>::max() - 1) +
                                " blocks can be authenticated together; give a smaller largest group size");

  std::vector<uint8_t> h = AesUtils::encryptUnderPlainAes(key, {std::vector<uint8_t>(16, 0)}, AES_ECB, {}).first.at(0);
  // Locals are destroyed in reverse order, so a guard declared after its vector acts while the
  // buffer still exists, also when an exception unwinds. The same order is kept for power and
  // entries below.
  const aes_detail::WipedBytesGuard wipeH(h);
  // The powers are made batch by batch (entry t is H^(t+1)), so the plain table never holds
  // more than one batch; the batches are built aside and replace the table only at the end.
  const uint64_t numEntries = m + 1;
  std::vector<std::shared_ptr<AesBitwiseHTable>> batches;
  std::vector<uint8_t> power = h;
  const aes_detail::WipedBytesGuard wipePower(power);
  // With 4 slots and m = 4 there are 5 entries: the batches start at 0 and 4, and the second holds
  // one entry. That agrees with hTableBatchesFor, (4 + 4) / 4 = 2.
  for (uint64_t first = 0; first < numEntries; first += slots) {
    std::vector<std::vector<uint8_t>> entries;
    const aes_detail::WipedBlocksGuard wipeEntries(entries);
    for (uint64_t t = first; t < std::min(first + slots, numEntries); ++t) {
      // Entry 0 is H itself, so multiplying starts at t = 1. After this step power holds H^(t+1),
      // and it carries over between batches: with 4 slots, entry 4 turns the H^4 left by the first
      // batch into H^5.
      if (t > 0) {
        std::vector<uint8_t> next = AesUtils::gfMult(h, power);
        // The move assignment below lets go of the old buffer without clearing it, so the old
        // power has to be overwritten first.
        aes_detail::wipeBytes(power);
        power = std::move(next);
      }
      entries.push_back(power);
    }
    auto batch = std::make_shared<AesBitwiseHTable>(he, verbosity);
    batch->heEncrypt(entries, he.getTopChainIndex(), false);
    batches.push_back(std::move(batch));
  }
  hTableBatches = std::move(batches);
  sizeMaxAuthGroup = static_cast<int32_t>(m);
  initialized = true;
}

int AesHTable::getRequiredNumBatches() const
{
  return static_cast<int>(hTableBatchesFor(sizeMaxAuthGroup, he.slotCount()));
}

void AesHTable::validateInit() const { always_assert(initialized); }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare" // the assertion text compares a size_t with an int

void AesHTable::validateLegal() const
{
  // This case must return early: getRequiredNumBatches gives 1 for m = 0, while an empty table
  // holds no batches and is still legal.
  if (!initialized) {
    always_assert(sizeMaxAuthGroup == 0 && hTableBatches.empty());
    return;
  }
  always_assert_msg(hTableBatches.size() == getRequiredNumBatches(),
                    "hTableBatches.size()= " + std::to_string(hTableBatches.size()) + " while sizeMaxAuthGroup= " +
                        std::to_string(sizeMaxAuthGroup) + " and he.slotCount()= " + std::to_string(he.slotCount()));
  for (const std::shared_ptr<AesBitwiseHTable>& hTableBatch : hTableBatches) {
    always_assert(hTableBatch != nullptr);
    hTableBatch->validate(true);
  }
}

#pragma GCC diagnostic pop

void AesHTable::setChainIndex(int chainIndex)
{
  // validateLegal accepts an empty table, so validateInit is what rejects one here. In
  // getChainIndex the same pair of checks guarantees that batch 0 exists.
  validateInit();
  validateLegal();
  for (const auto& batch : hTableBatches)
    batch->setChainIndex(chainIndex);
}

int AesHTable::getChainIndex() const
{
  validateInit();
  validateLegal();
  return hTableBatches[0]->getChainIndex();
}

int AesHTable::getNumUsedTiles() const
{
  validateLegal();
  if (!initialized)
    return 0;
  return static_cast<int>(hTableBatches.size()) * hTableBatches[0]->getNumUsedTiles();
}

void AesHTable::debugPrint(const std::string& title, Verbosity v, std::ostream& os) const
{
  // Validation comes before the verbosity test, so an inconsistent table throws even when nothing
  // would be printed.
  validateLegal();
  if (v < VERBOSITY_REGULAR)
    return;
  os << "AES H table " << title << ":" << '\n';
  if (!initialized) {
    os << "Not initialized" << '\n';
    return;
  }
  os << "Maximal number of AES blocks that can be authenticated: " << sizeMaxAuthGroup << '\n';
  for (std::size_t b = 0; b < hTableBatches.size(); ++b)
    hTableBatches[b]->debugPrint("H table batch #" + std::to_string(b), v, os);
}

int AesHTable::getContextId() const { return he.getContextId(); }

void AesHTable::saveImpl(std::ostream& stream) const
{
  validateLegal();
  BinIoUtils::writeBool(stream, initialized);
  if (!initialized)
    return;
  // Only m precedes the batches, without a count, so the reading context needs the same slot count
  // to expect the same number of batches.
  BinIoUtils::writeInt32(stream, sizeMaxAuthGroup);
  for (const auto& batch : hTableBatches)
    batch->save(stream);
}

void AesHTable::loadImpl(std::istream& stream)
{
  // A body that is not initialised keeps this table's batches, as a plain load would, so only
  // an empty table accepts it; either way the checks run on the temporary.
  AesHTable loaded(he, verbosity);
  loaded.initialized = BinIoUtils::readBool(stream);
  if (loaded.initialized) {
    loaded.sizeMaxAuthGroup = BinIoUtils::readInt32(stream);
    if (loaded.sizeMaxAuthGroup < 1)
      throw std::runtime_error("The saved number of blocks " + std::to_string(loaded.sizeMaxAuthGroup) + " is below 1");
    // One batch after the other: a corrupt count fails at the first missing batch.
    const int64_t numBatches = hTableBatchesFor(loaded.sizeMaxAuthGroup, he.slotCount());
    for (int64_t b = 0; b < numBatches; ++b) {
      auto batch = std::make_shared<AesBitwiseHTable>(he, verbosity);
      batch->load(stream);
      loaded.hTableBatches.push_back(std::move(batch));
    }
  } else {
    loaded.sizeMaxAuthGroup = sizeMaxAuthGroup;
    loaded.hTableBatches = hTableBatches;
  }
  // For a body that is not initialised this check demands m = 0 and no batches, so a filled table
  // throws here and keeps its contents.
  loaded.validateLegal();
  hTableBatches = std::move(loaded.hTableBatches);
  sizeMaxAuthGroup = loaded.sizeMaxAuthGroup;
  initialized = loaded.initialized;
}

} // namespace orvane
