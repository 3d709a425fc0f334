#pragma once

#include "math/multiparty/AbstractProtocol.h"
#include "math/tensor/DoubleTensor.h"

#include <memory>
#include <vector>

namespace orvane {

class CTile;
class CTileTensor;
class EncryptedData;
class PTile;

/// AbstractDecryptProtocol is joint decryption without its backend: the ciphertext holder's input
/// (an EncryptedData, a CTileTensor or a CTile), round 1 in which the holder sends it to every key
/// owner, the flattening of the input into tiles and the rebuilding of the decoded output from the
/// decrypted tiles. The output, filled at the plaintext aggregator only (the key owner chosen per
/// run with setPlaintextAggregatorId), matches the input's kind: one DoubleTensor per item of the
/// encrypted data (batch by batch, item by item), one DoubleTensor, or one value per slot.
class AbstractDecryptProtocol : public AbstractProtocol
{
public:
  ~AbstractDecryptProtocol() override;

  /// Prepares the next run: round 1, no stored messages, no input, empty outputs, and none of the
  /// roles MP_AGGREGATOR, MP_CIPHERTEXT_HOLDER, MP_PLAINTEXT_AGGREGATOR. The plaintext
  /// aggregator's id stays, but its role is gone: set it again before the next run.
  void resetProtocol() override;

  /// Chooses the participant that receives the plaintext in the next run; this participant takes
  /// MP_PLAINTEXT_AGGREGATOR when the id is its own, and drops it when the id is another's.
  /// @throws std::invalid_argument "Plaintext-aggregator which is a
  ///         non-key-owner is not supported." for its own id when it is not a key owner (the id
  ///         stays as it was).
  void setPlaintextAggregatorId(int id);
  /// Returns the plaintext aggregator's id, -1 while unset.
  int getPlaintextAggregatorId() const { return plaintextAggregatorId; }
  /// Returns whether the plaintext aggregator's id is a key owner's.
  bool isPlaintextAggregatorAKeyOwner() const;

  /// Makes this participant a ciphertext holder (MP_CIPHERTEXT_HOLDER) with a copy of the input
  /// (an EncryptedData copy shares its items' tensors; one read from an input storage is held in
  /// memory).
  /// @throws std::runtime_error "Input is already set.";
  ///         std::invalid_argument "operand belongs to another context" for an input of another
  ///         context, "Input is empty" for data without
  ///         batches, a tensor without tiles or an empty tile (the role stays, no input is set);
  ///         std::runtime_error for encrypted data attached to an output storage.
  void setInput(const EncryptedData& input);
  void setInput(const CTileTensor& input);
  void setInput(const CTile& input);

  /// @throws std::runtime_error "Input is not set.".
  void validateInit() const;
  /// @throws std::runtime_error "Input is already set.".
  void validateNotInit() const;

  /// Returns the decoded items of an EncryptedData input (empty but at the plaintext aggregator
  /// after the last round).
  /// @throws std::runtime_error "Protocol was not initialized with EncryptedData".
  const std::vector<std::shared_ptr<const DoubleTensor>>& getOutputVectorDoubleTensorCPtr() const;
  /// Returns the decoded CTileTensor input.
  /// @throws std::runtime_error "Protocol was not
  ///         initialized with CTileTensor".
  DoubleTensor getOutputDoubleTensor() const;
  /// Returns the decoded slots of a CTile input.
  /// @throws std::runtime_error "Protocol was not
  ///         initialized with CTile".
  std::vector<double> getOutputVectorDouble() const;

protected:
  /// The common construction with protocol type PROTOCOL_DECRYPT.
  AbstractDecryptProtocol(const HeContext& he, int totalNumberOfRounds);

  /// Round 1 of every decryption protocol: the ciphertext holder sends its input (shared) to the
  /// key owners for round 2; everybody else sends nothing.
  /// @throws assert_error "inputMessages.size() == 0"; std::runtime_error
  ///         "Plaintext aggregator ID is not set.";
  ///         validateInit's error for a holder without input.
  virtual bool executeRoundOne(std::vector<ProtocolMessage>& outputMessages,
                               const std::vector<ProtocolMessage>& inputMessages);
  /// Takes the input from the payloads of the first message (the first non-empty one in the order
  /// encrypted data, tile tensor, tile sets the kind).
  /// @throws std::out_of_range for no message; std::invalid_argument (invalidMessage) "The message
  ///         does not contain encrypted input." for a message without payload.
  void loadInputFromMessages(const std::vector<ProtocolMessage>& inputMessages);
  /// Appends the input's tiles: for encrypted data every item's tiles (batch by batch, item by
  /// item, flat order), for a tensor its tiles in flat order, or the tile itself. The tiles share
  /// the input's backend ciphertexts rather than copying them: read them, never change them in
  /// place (copies of them, as a message's copy makes, are independent).
  /// @throws validateInit's error.
  void transformInputToCTileVector(std::vector<CTile>& tiles) const;
  /// Rebuilds the output from the decrypted tiles, in the order transformInputToCTileVector gives.
  /// @throws assert_error "offset + numTiles <= plaintexts.size()" (encrypted data) or
  ///         "plaintexts.size() == 1" (a tile) when too few are given; the tile-tensor factory's
  ///         error for a tensor; validateInit's error.
  void transformPTileVectorToOutput(const std::vector<PTile>& plaintexts);

private:
  bool isEncryptedDataInput = false;
  std::shared_ptr<const EncryptedData> encryptedDataInput;
  std::vector<std::shared_ptr<const DoubleTensor>> encryptedDataOutput;
  bool isCTileTensorInput = false;
  std::shared_ptr<const CTileTensor> cTileTensorInput;
  DoubleTensor cTileTensorOutput;
  bool isCTileInput = false;
  std::shared_ptr<const CTile> cTileInput;
  std::vector<double> cTileOutput;
  int plaintextAggregatorId = -1;

  // beginSetInput runs the checks and the role change every setInput begins with.
  void beginSetInput(const HeContext& inputContext);
  // clearInputAndOutputs drops the input and the outputs.
  void clearInputAndOutputs();
};

} // namespace orvane
