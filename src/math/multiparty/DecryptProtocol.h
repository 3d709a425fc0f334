#pragma once

#include "math/multiparty/Protocol.h"
#include "math/tensor/DoubleTensor.h"

#include <memory>
#include <vector>

namespace orvane {

class AbstractDecryptProtocol;
class CTile;
class CTileTensor;
class EncryptedData;

/// DecryptProtocol is a participant's side of a joint decryption (MockupDecryptProtocol on the
/// mockup): every participant sets the same plaintext aggregator id (a key owner), the ciphertext
/// holder sets its input, all run the rounds, and the plaintext aggregator reads the output with
/// the getter of the input's kind. AbstractDecryptProtocol documents the members. The multi-party
/// protocols and homomorphic AES run on the simulation backends only (the protocols model the
/// messages and roles; a mockup context holds values in the clear, so they give no threshold
/// security).
class DecryptProtocol : public Protocol
{
public:
  /// The decryption protocol of this participant on he.
  /// @throws std::runtime_error "This HeContext cannot provide MultiPartyUtils" for a context type
  ///         without multi-party protocols (every type but the mockup), "This HE context is not
  ///         multi-party"; addRole's refusal for an initiator that is not a key owner.
  explicit DecryptProtocol(const HeContext& he);
  ~DecryptProtocol() override;

  /// Prepares the next run (AbstractDecryptProtocol::resetProtocol); the object goes on refusing
  /// the runs it ended, which a new object would accept.
  void resetProtocol() override;

  void setPlaintextAggregatorId(int id);
  int getPlaintextAggregatorId() const;
  void setInput(const EncryptedData& input);
  void setInput(const CTileTensor& input);
  void setInput(const CTile& input);
  const std::vector<std::shared_ptr<const DoubleTensor>>& getOutputVectorDoubleTensorCPtr() const;
  DoubleTensor getOutputDoubleTensor() const;
  std::vector<double> getOutputVectorDouble() const;

  /// Returns the backend protocol.
  AbstractDecryptProtocol& getImpl() const;
};

} // namespace orvane
