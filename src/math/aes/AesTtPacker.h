#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace orvane {

class AesKey;
class CTile;
class CTileTensor;
class DataPacking;
class DoubleTensor;
class EncryptedData;
class NumberConfig;
struct TensorPacking;

/// NumberLocation is where one number sits among AES blocks: block blockIndex of the whole list,
/// position indexInBlock inside it, counted in numbers (0 to 128 / n - 1 for n-bit numbers).
struct NumberLocation
{
  uint64_t indexInBlock = 0;
  uint64_t blockIndex = 0;

  bool operator==(const NumberLocation& other) const = default;
};

/// AesTtPacker connects numbers of plain tensors, bytes of AES blocks and slots of encrypted tile
/// tensors. Client and server agree on a location table: per tensor (or DataPacking item), one
/// optional NumberLocation per element, indexed by the element's flat index in storage order
/// (dimension 0 fastest, the numbering of DataPacking); an empty entry is a number not carried.
///
/// Block layout: with n the width of the numbers and w = n / 8, the number at position k of a
/// block takes bytes k*w .. k*w + w - 1, least significant byte first (the order NumbersExtractor
/// reads back); bytes that carry no number are 0. The server decrypts blocks in batches of
/// slotCount blocks (AesConverter), so block j lies in batch j / slotCount, slot j % slotCount.
///
/// Every operation is static; packing costs only the rotations, masks and additions of one
/// TTPermutator per tile tensor, and every tile tensor draws from all the decrypted tiles (model
/// batches need not follow block batches).
class AesTtPacker
{
public:
  /// The locations of the elements of one tensor.
  using TensorLocations = std::vector<std::optional<NumberLocation>>;
  /// A location table: one entry per tensor.
  using Locations = std::vector<TensorLocations>;
  /// Decrypted number tiles: one list per block batch, tile v holding number v of every block.
  using BlockBatches = std::vector<std::vector<std::shared_ptr<CTile>>>;

  AesTtPacker() = delete;

  /// Returns the default table: the numbers of all tensors one after the other, tensor 0 first,
  /// 128 / n per block; a tensor may begin in the middle of a block.
  /// @param numbersPerTensor The element count of every tensor.
  /// @param config           The format of the numbers.
  /// @throws std::invalid_argument for a negative count; the errors of NumberConfig::getNumBits.
  static Locations getDefaultLocationsForEncryption(const std::vector<int>& numbersPerTensor,
                                                    const NumberConfig& config);

  /// Returns the table that follows a DataPacking: numbers take AES positions in the order of
  /// their first use (item by item, then model batch by model batch, then packed position by
  /// packed position); numbers no packing uses stay empty.
  /// @throws the errors of DataPacking::validate; std::runtime_error "Packing AES into
  ///         tile-tensors is not supported for complex-packed shapes"; std::out_of_range for an
  ///         original index outside the item.
  static Locations getLocationsForEncryption(const DataPacking& dataPacking, const NumberConfig& config);

  /// Returns the bytes of one number, least significant first: an integer truncated toward
  /// zero, a fixed-point number times 2^f truncated toward zero (two's complement when signed),
  /// a 32-bit float rounded to nearest single precision (IEEE bytes). A float whose magnitude
  /// lies below 2^-31 is carried, but the server decodes it as 0.
  /// @throws std::runtime_error "Number config not supported for bytes extraction" for a bit or
  ///         a 16-bit float; std::invalid_argument for a value that is not finite, an integer
  ///         or fixed-point value whose truncated integer does not fit the format, or a float
  ///         whose magnitude is 2^33 or more (the server could not decode it).
  static std::vector<uint8_t> getBytes(double value, const NumberConfig& config);

  /// Returns the plain blocks of the tensors laid out by the table: getNumRequiredBlocks blocks.
  /// @throws std::invalid_argument for a null tensor; std::out_of_range when the table has fewer
  ///         entries than tensors, an entry is shorter than its tensor, or a position lies
  ///         outside its block; the errors of getBytes.
  static std::vector<std::vector<uint8_t>>
  getBlocksForEncryption(const std::vector<std::shared_ptr<const DoubleTensor>>& tensors, const Locations& locations,
                         const NumberConfig& config);

  /// Returns the largest block index of any carried number plus 1 (1 when nothing is carried).
  static uint64_t getNumRequiredBlocks(const Locations& locations);

  /// Returns the block batches that the table needs: ceil(getNumRequiredBlocks / blocksPerBatch).
  /// @throws std::invalid_argument for blocksPerBatch 0.
  static uint64_t getNumRequiredBatches(const Locations& locations, uint64_t blocksPerBatch);

  /// Fills result, a tensor just constructed on the tiles' context, with the numbers of one
  /// tensor laid out as tensorPacking says: every position of the packing's shape receives the
  /// number its original index names in locations, moved unscaled; other slots hold 0.
  /// @throws assert_error "numBatches > 0", "numValsPerBlock > 0", "batch.size() ==
  ///         numValsPerBlock", "shape.getNumSlotsInTile() == numBlocksPerBatch", "tile !=
  ///         nullptr", "locations.at(indexInOrigTensor).has_value()"; std::runtime_error for a
  ///         complex-packed shape; std::out_of_range for an original index outside locations;
  ///         the errors of TensorPacking::validate and of TTPermutator.
  static void pack(CTileTensor& result, const TensorPacking& tensorPacking, const BlockBatches& batchesOfBlocks,
                   const TensorLocations& locations);

  /// Appends to result one EncryptedBatch per model batch of the DataPacking, each holding one
  /// tile tensor per item. result changes only when every tile tensor was built.
  /// @throws the errors of DataPacking::validate; assert_error "dataPacking.getNumItems() ==
  ///         locations.size()", "!batchesOfBlocks.empty()", "!batchesOfBlocks.at(0).empty()",
  ///         "dataPacking.getNumSlotsInOrigTensor(item) == locations.at(item).size()";
  ///         std::invalid_argument "operand belongs to another context" when result is not on
  ///         the tiles' context; the errors of the one-tensor pack and of EncryptedData::addBatch.
  static void pack(EncryptedData& result, const DataPacking& dataPacking, const BlockBatches& batchesOfBlocks,
                   const Locations& locations);
};

/// Returns the plain blocks, ready for AES encryption by the client, of the numbers of the
/// inputs in the default arrangement (AesTtPacker::getDefaultLocationsForEncryption), which
/// ignores how the server will pack them. The client then encrypts them with AES-CTR under the
/// IV the server will use.
/// @throws std::invalid_argument for an empty list of inputs; the errors of
///         AesTtPacker::getBlocksForEncryption.
std::vector<std::vector<uint8_t>>
prepareDefaultPlainBlocksForAesEncryption(const std::vector<std::shared_ptr<const DoubleTensor>>& inputs,
                                          const NumberConfig& config);

/// Decrypts AES-CTR blocks in the default arrangement under HE with the encrypted key and appends
/// their numbers to result, packed as dataPacking prescribes. The model inputs' sizes
/// (dataPacking's original tensors, in order) must be those of the client's tensors. The key
/// must hold round keys: a compressed key decrypts only once saved and loaded.
///
/// A mismatch cannot be told here: blocks encrypted under another AES key than the one aesKey
/// holds, or under another well-formed IV than iv, decrypt without an error to garbage. Client
/// and server check that they agree before any data: the client encrypts tensors of known values
/// (of the model inputs' sizes) under the AES key and a nonce of their own (never the data's:
/// counter mode must not reuse a counter), the server decrypts them here as it will the data and
/// returns the result, and the client, which holds the HE secret key, decrypts it and compares it
/// with the known values.
/// @param result          Receives one batch per model batch; unchanged on failure.
/// @param encryptedBlocks The AES ciphertext, 16-byte blocks.
/// @param aesKey          The AES key encrypted on a bootstrappable context.
/// @param iv              16 bytes ending in the counter 00 00 00 01.
/// @param config          The format the blocks were prepared with.
/// @param dataPacking     Where the model expects every number.
/// @throws the errors of AesUtils::validateIv and validateAesBlocks and of DataPacking::validate;
///         std::invalid_argument "Expected <n> AES blocks for the data packing's tensors, <m>
///         given" before any HE work when the block count is not the one the model's inputs
///         need; std::invalid_argument "operand belongs to another context" when result is not
///         on the key's context; the errors of AesConverter and AesTtPacker::pack.
void decryptDefaultAesEncryptedBlocksUnderFhe(EncryptedData& result,
                                              const std::vector<std::vector<uint8_t>>& encryptedBlocks,
                                              const AesKey& aesKey, const std::vector<uint8_t>& iv,
                                              const NumberConfig& config, const DataPacking& dataPacking);

} // namespace orvane
