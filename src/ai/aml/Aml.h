#pragma once

#include "ai/aml/AmlPlain.h"
#include "ai/model/HeModel.h"
#include "math/tile/TTShape.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace orvane {

class TTEncoder;

/// Aml is the encrypted anti-money-laundering model: the transfer graph of its plain twin AmlPlain
/// stays in the clear, the per-account risks are encrypted. Fitting adds up every encrypted risk
/// input (fitImpl, once per batch; the rows of one batch are summed too), then fitEnd runs the
/// propagation iterations r' = (1 - delta) r + r W with plaintext-times-ciphertext products only.
/// The trained risks are the model's encrypted internals; decryptDecode returns an AmlPlain that
/// holds them, to be compared with a plain training. Prediction is refused.
///
/// Layouts: with f = 2^floor(log2(slots) / 2) and c = slots / f, every tile is [c, f, 1]. Before
/// an even iteration (counting from 0) the risks are a row [1, n, 1] duplicated over dimension 0;
/// the iteration rebuilds them, chunk of c accounts by chunk, as a column [n, 1, 1] duplicated over
/// dimension 1; an odd iteration rebuilds a row, chunk of f accounts by chunk. A chunk whose
/// weights are all zero costs no multiplication: it reuses an encrypted zero part. An odd
/// iteration consumes one chain index, an even one two (the column's unknown slots are cleared
/// before it is duplicated).
///
/// Accumulation: the first fit input after construction, load or fitEnd starts a new sum, so a
/// second fit trains on its own inputs, as the plain twin does.
///
/// A model constructed without a context refuses everything that needs one (initialisation,
/// saving, loading) with HeModel's std::runtime_error, before anything changes; the one-call
/// encode forms give it the context they create.
///
/// Saved as "Aml": the HeModel body, delta, the iterations, the account count, the transfers
/// (sources ascending, each with its destinations ascending), whether risks follow and then the
/// risks as a complete saved object, and the five layouts. Loading checks every count, order and
/// value and the layouts against the account count and slot count, reads into temporaries, and
/// leaves the model unchanged when it fails.
class Aml : public HeModel
{
public:
  /// An empty model bound to no context.
  Aml();
  /// An empty model on the context (delta 0.5, one iteration, no accounts, no risks).
  explicit Aml(const HeContext& he);
  ~Aml() override;

  std::string getClassNameImpl() const override { return "Aml"; }

  /// Builds the layouts for the profile's slot count and copies the plain model's settings and
  /// transfers; the weights argument is not used. Nothing of the model's own changes when it throws.
  /// @throws assert_error "getProfile().getLazyMode() == NONE", "isFitMode()",
  ///         "inputsHeTensorMetadata.size() == 1"; std::bad_cast for a plain model that is not an
  ///         AmlPlain; std::runtime_error for a model without context.
  void init(const PlainModel& plain, const HeProfile& profile, const Tensors& inputs) override;

  /// Returns the one mode "Default": 3 dimensions, inputs batch dimension 2 (degenerate), no
  /// outputs batch dimension.
  std::vector<ModelMode> getModelModes(const PlainModel& plain) const override;

  /// Returns {chain index of the risks: number of tiles they use}.
  /// @throws the not-initialised error; std::runtime_error "Aml.get_used_tiles: the model has not
  ///         been fitted: no fit input was received; call fit first" before the first fit input.
  std::map<int32_t, int32_t> getUsedTiles() const override;
  /// Returns whether the risks exist: the fit makes them.
  bool holdsTiles() const override { return isFitted(); }

  /// Returns a new default AmlPlain.
  std::shared_ptr<PlainModel> getPlainModel() const override;

  /// Decrypts the risks into an AmlPlain that holds them with the model's settings and transfers.
  /// @throws std::runtime_error "Aml.decrypt_decode: the model has not been fitted: ..."; as
  ///         getPlainModelFromDecodedInternals.
  std::shared_ptr<PlainModel> decryptDecode() const override;

  /// Returns encrypted data holding one batch whose single item is the risks (shared).
  /// @throws the guards of validateInit and validateFitMode; std::runtime_error
  ///         "Aml.get_encrypted_internals: the model has not been fitted: ...".
  std::shared_ptr<EncryptedData> getEncryptedInternals() const override;

  /// Returns an AmlPlain initialised with the model's settings (trainable, fit batch size 1, the
  /// model's own number of iterations per epoch) and transfers, holding the single given tensor as
  /// its risks.
  /// @throws std::invalid_argument "Aml.get_plain_model_from_decoded_internals: decoded internals
  ///         are invalid." unless exactly one (non-null) tensor is given; AmlPlain::doInit's errors.
  std::shared_ptr<PlainModel> getPlainModelFromDecodedInternals(const Tensors& internals) const override;

  /// Writes the HeModel body and the model's fields.
  void saveImpl(std::ostream& stream) const override;
  /// Reads the HeModel body and the model's fields (see the class comment).
  /// @throws std::runtime_error "Aml.load: ..." for a count, order, value or layout that a
  ///         saved model cannot hold (among them a number of iterations outside [0,
  ///         PlainModelHyperParams::MAX_AML_ITERATIONS]); AmlPlain::validateTransactionData's std::invalid_argument for
  ///         a transfer out of range; the header and load errors of the saved risks.
  void loadImpl(std::istream& stream) override;

  /// Returns 2^floor(log2(numSlots) / 2) (f).
  /// @throws std::invalid_argument for a slot count below 1.
  static int32_t squareRootNumSlotsFloor(int32_t numSlots);
  /// Returns numSlots / squareRootNumSlotsFloor(numSlots) (c).
  /// @throws std::invalid_argument for a slot count below 1.
  static int32_t squareRootNumSlotsCeil(int32_t numSlots);

  /// Returns whether a fit input was received (the risks exist).
  bool isFitted() const { return risks != nullptr; }

  // The model's settings and content (the defaults before initialisation).
  double getDelta() const { return delta; }
  int32_t getNumIterations() const { return numIterations; }
  int32_t getNumAccounts() const { return numAccounts; }
  const AmlPlain::Transactions& getTransactions() const { return transactions; }
  /// Returns the encrypted risks (null before the first fit input).
  std::shared_ptr<const CTileTensor> getRisks() const { return risks; }
  /// Returns the layout of the risks input and of the risks before every even iteration.
  const TTShape& getRisksInputShape() const { return risksInputShape; }

protected:
  /// @throws std::runtime_error "Aml.predict: predict is not supported."
  std::vector<std::shared_ptr<CTileTensor>> predictImpl(const CTensors& inputs) const override;
  /// Adds the input, its rows summed, to the risks (the first input after construction, load or
  /// fitEnd starts a new sum). The risks change only on success.
  /// @throws assert_error "inputs.size() == 1"; std::invalid_argument "Aml.fit: the input's layout
  ///         <layout> does not match the model's risks layout <layout>".
  void fitImpl(const CTensors& inputs) override;
  /// Runs the propagation iterations on the risks (none when the count is below 1); the risks
  /// change only when every iteration succeeded.
  /// @throws std::runtime_error "Aml.fit_end: the model has not been fitted: ..." without input.
  void fitEnd() override;

private:
  double delta = 0.5;
  int32_t numIterations = 1;
  int32_t numAccounts = 0;
  AmlPlain::Transactions transactions;
  std::shared_ptr<CTileTensor> risks;
  TTShape risksInputShape;
  TTShape evenIterMatrixShape;
  TTShape oddIterMatrixShape;
  TTShape evenIterPartShape;
  TTShape oddIterPartShape;
  /// The next fit input starts a new sum rather than adding to the risks.
  bool startNewSum = true;

  // profileNumSlots returns the profile's slot count (the context's when it is negative).
  int32_t profileNumSlots() const;
  // requireFitted refuses an operation that needs the risks before the first fit input.
  void requireFitted(const std::string& operation) const;

  // ---- The propagation (Aml_fit.cpp) ----

  // runIteration runs iteration t on risks (in place) with the incoming transfers of every account.
  void runIteration(int t, CTileTensor& current, const TTEncoder& encoder,
                    const std::vector<std::vector<std::pair<int32_t, int32_t>>>& incoming) const;
};

} // namespace orvane
