#pragma once

#include "ai/model/PlainModel.h"
#include "math/tensor/DoubleTensor.h"

#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace orvane {

/// AmlPlain is the plaintext anti-money-laundering model: a graph of money transfers between
/// accounts, read from a CSV file, along which per-account risks propagate. One iteration turns
/// the risk row r into (1 - delta) r + r W, where W[s][i] = delta * amount(s -> i) / in(i) and
/// in(i) is the total amount account i received (a column of zeros for an account that received
/// nothing). It trains only (fit); prediction is refused. Its encrypted twin is Aml, whose
/// decryption yields an AmlPlain holding the trained risks, compared with compareWeights.
///
/// Hyper-parameters: "amlDelta" (delta, in [0, 1]), "amlIterations" (the number of iterations,
/// truncated toward zero) and "numAccounts" (account IDs are 0 to numAccounts - 1). Content: at
/// most one ".csv" file of rows "source ID, destination ID, amount" (whole numbers, amounts in
/// whole units such as cents) without a header; a repeated (source, destination) pair keeps the
/// amount of its last row. Without a file there are no
/// transfers and every iteration multiplies the risks by 1 - delta.
///
/// The fit input is one tensor [1, numAccounts, b] of b risk rows; fit sums them and propagates
/// the sum. After an odd number of iterations the risks are the column [numAccounts, 1, 1], after
/// an even one the row [1, numAccounts, 1], the layouts in which the encrypted twin ends.
class AmlPlain : public PlainModel
{
public:
  /// The transfer graph: source ID to (destination ID to amount), both in ascending order.
  using Transactions = std::map<int32_t, std::map<int32_t, int32_t>>;

  AmlPlain() = default;
  ~AmlPlain() override;
  AmlPlain(const AmlPlain&) = default;
  AmlPlain& operator=(const AmlPlain&) = default;

  /// Prints nothing at VERBOSITY_NONE; otherwise the title, the PlainModel part, "Delta: " and
  /// the table "Source\t\tDestination\t\tAmount" of every transfer in ascending order.
  /// @throws std::runtime_error the not-initialised error for a model that is not initialised.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// Returns one description: shape [1, numAccounts, -1], channels last, batch dimension 2.
  /// @throws the not-initialised error; assert_error "isFitMode()" in predict mode.
  std::vector<PlainTensorMetadata> getInputsPlainTensorMetadata() const override;

  /// Returns a new, empty Aml on the context.
  std::shared_ptr<HeModel> getEmptyHeModel(const HeContext& he) const override;

  std::string getClassName() const override { return "AmlPlain"; }
  std::string getKindName() const override { return "anti-money-laundering model"; }

  /// Compares the trained risks with those of other (absolute tolerance eps); with verbose prints
  /// "Mean squared error of HE compared to plain: " and the mean squared difference.
  /// @throws std::bad_cast when other is not an AmlPlain; std::invalid_argument for risks of
  ///         another shape; std::runtime_error "Assert Equals Failed" for a difference beyond eps.
  void compareWeights(const PlainModel& other, bool verbose, double eps) const override;

  /// Reads the transfers of a CSV stream (three columns, no header) into the model, replacing
  /// the transfers it held only when every row is valid. The model holds one amount per
  /// (source, destination) pair: a later line of a pair replaces the amount of the earlier one,
  /// and a warning on standard error names such lines and the fix (one line per pair with the
  /// amounts summed).
  /// @throws std::invalid_argument "Anti-money laundering: the transfer CSV file must have 3
  ///         columns (...); line 1 holds <k>." for another column count; "Anti-money laundering:
  ///         line <n>, column <c> of the transfer CSV file holds <v>, which is not a finite number
  ///         within the 32-bit integer range" (lines and columns counted from 1);
  ///         std::runtime_error "Illegal CSV file: line <n>, column <c>: the cell "<cell>" is not an
  ///         integer: account IDs are whole numbers, ..." for an ID with a fraction ("1.5"), "...
  ///         is not an integer: amounts are whole units: write every amount in the smallest unit,
  ///         ..." for such an amount (a whole number written "2.0" or "1e3" is read);
  ///         validateTransactionData's error with the fix and " (line <n> of the transfer CSV
  ///         file...)"; std::runtime_error for malformed CSV (TextIoUtils).
  void readTransactions(std::istream& in);

  /// Checks one transfer: 0 <= source, destination <= numAccounts - 1 and amount >= 0.
  /// @throws std::invalid_argument "Anti-money laundering: invalid transfer. Source account ID:
  ///         <s>. Destination account ID: <d>. Amount: <a>".
  static void validateTransactionData(int32_t numAccounts, int32_t source, int32_t destination, int32_t amount);

  /// Returns the sum of the risk rows of the single input: a list holding one [1, numAccounts, 1]
  /// tensor.
  /// @throws assert_error "inputs.size() == 1", "allRisks.getShape().at(1) == numAccounts";
  ///         std::out_of_range for an input of fewer than two dimensions.
  Tensors preprocess(const Tensors& inputs) const;

  // The model's settings and content (unchecked: the defaults before initialisation).
  double getDelta() const { return delta; }
  int32_t getNumIterations() const { return numIterations; }
  int32_t getNumAccounts() const { return numAccounts; }
  const Transactions& getTransactions() const { return transactions; }
  /// Returns the trained risks (an empty tensor before fit or decryption).
  const DoubleTensor& getRisks() const { return risks; }

protected:
  bool readsSettings(SettingsGroup group) const override { return group == SettingsGroup::AML; }
  /// Takes delta, the iterations and the account count from the record, checks them, then reads
  /// the single CSV file when one is given. Nothing changes when it throws.
  /// @throws std::invalid_argument "Anti-money laundering: aml_delta must lie in [0, 1], <d> given:
  ///         set a value within it" for a delta outside [0, 1] or NaN; "Anti-money laundering:
  ///         aml_iterations must be ..." for a value that is not finite, outside the 32-bit range
  ///         or negative; "Anti-money laundering: num_accounts is <n>: set num_accounts to the
  ///         number of accounts, 1 or more" below 1; "Anti-money laundering reads its transfers
  ///         from one CSV file, <k> were given: give one file"; "Anti-money laundering reads its
  ///         transfers from a CSV file, a <ext> file was given"; std::out_of_range for a file
  ///         without stream; readTransactions' errors.
  void doInit(const PlainModelHyperParams& hp, const Streams& streams,
              const std::vector<std::string>& fileNames) override;

  /// @throws std::runtime_error "PlainModel.predict: the anti-money-laundering model does not predict: ..."
  Tensors predictImpl(const Tensors& inputs) const override;

  /// Sums the inputs and runs the iterations on the sum; the risks change only on success.
  void fitImpl(const Tensors& inputs) override;

private:
  friend class Aml;

  double delta = 0.5;
  int32_t numIterations = 1;
  int32_t numAccounts = 0;
  Transactions transactions;
  DoubleTensor risks;

  // readTransactionsFor returns the transfers of a CSV stream checked against an account count.
  static Transactions readTransactionsFor(std::istream& in, int32_t numAccounts);
  // reportRepeatedPairs warns on standard error of the lines whose pair an earlier line already
  // gave an amount (the later amount is kept), naming the first few and the fix.
  static void reportRepeatedPairs(const std::vector<std::string>& replaced);
};

} // namespace orvane
