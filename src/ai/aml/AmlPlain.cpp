/*
 * Trains account risks in the clear by spreading them along a graph of money transfers.
 * Initialisation checks the settings, parses the transfer file row by row into a local map and
 * stores everything together at the end, so a refused setting or file leaves the model as it was.
 * Fitting sums the input's risk rows, turns the stored map into a weight matrix and iterates on
 * local tensors before replacing the stored risks. Reading transfers and fitting both rely on the
 * stored account count, so initialisation must come first.
 */
#include "ai/aml/AmlPlain.h"

#include "ai/aml/Aml.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/FileUtils.h"
#include "hebase/utils/NumberText.h"
#include "hebase/utils/PrintUtils.h"
#include "math/tensor/CsvReader.h"
#include "math/tensor/TextIoUtils.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace orvane {

namespace {

// amlTruncatedInt32 returns v truncated toward zero when the result fits 32 bits; NaN, the
// infinities and values out of range have no such result.
std::optional<int32_t> amlTruncatedInt32(double v)
{
  // The truncation fits exactly when -2^31 - 1 < v < 2^31.
  if (!(v > -2147483649.0 && v < 2147483648.0))
    return std::nullopt;
  // The range test must come first, because converting an out-of-range double to an integer is
  // undefined in C++. 2147483647.9 still passes and gives 2147483647.
  return static_cast<int32_t>(v);
}

// amlNumberText returns v as the user wrote it (NaN as "nan").
std::string amlNumberText(double v) { return formatNumber(v); }

// amlTransferAdvice returns what is wrong with a transfer of the user's file and the fix: an ID
// beyond num_accounts, a negative ID or a negative amount.
std::string amlTransferAdvice(int32_t accounts, int32_t source, int32_t destination, int32_t amount)
{
  if (std::min(source, destination) < 0)
    return ". Account IDs run from 0 to num_accounts - 1; an ID is negative: number the accounts from 0";
  const int32_t largest = std::max(source, destination);
  // The largest ID is widened to 64 bits before one is added, since ID 2147483647 plus one would
  // overflow 32 bits.
  if (largest > accounts - 1)
    return ". Account IDs run from 0 to num_accounts - 1 = " + std::to_string(accounts - 1) + " (num_accounts is " +
           std::to_string(accounts) + "): set num_accounts to " + std::to_string(static_cast<int64_t>(largest) + 1) +
           " or more, the largest account ID plus one";
  if (amount < 0)
    return ". Amounts must be 0 or more: give the transfer's amount as a non-negative number";
  return "";
}

// amlWholeCell refuses a transfer cell whose number has a fraction, which truncation would drop
// silently: account IDs (columns 1 and 2) and amounts (column 3) are whole numbers. A whole number
// written otherwise ("2.0", "1e3"), a value out of range and a value that is not finite are left
// to the checks after the reading.
std::string amlWholeCell(std::size_t column, std::string_view cell, double value)
{
  // The column counts from 0 here, so 0 and 1 are the IDs and 2 is the amount. Further columns
  // pass, leaving the column count check to refuse the file as a whole.
  if (column > 2 || !std::isfinite(value) || value == std::trunc(value))
    return "";
  if (column < 2)
    return CsvReader::cellRefusal(cell, "not an integer") +
           ": account IDs are whole numbers, from 0 to num_accounts - 1: write the account's ID in base 10 "
           "(such as 0 or 42)";
  return CsvReader::cellRefusal(cell, "not an integer") +
         ": amounts are whole units: write every amount in the smallest unit, for example in cents (350 for 3.50); "
         "scaling all amounts alike leaves the risks unchanged";
}

} // namespace

AmlPlain::~AmlPlain() = default;

void AmlPlain::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "AmlPlain", title);
  out << std::endl;
  // The title goes in empty because it was already printed above.
  PlainModel::debugPrint("", verbosity, out);
  out << "Delta: " << delta << std::endl;
  out << "Transactions data:" << std::endl;
  out << "Source\t\tDestination\t\tAmount" << std::endl;
  for (const auto& [source, destinations] : transactions)
    for (const auto& [destination, amount] : destinations)
      out << source << "\t\t" << destination << "\t\t" << amount << std::endl;
}

void AmlPlain::doInit(const PlainModelHyperParams& hp, const Streams& streams,
                      const std::vector<std::string>& fileNames)
{
  const double newDelta = hp.amlDelta;
  // NaN fails both comparisons: it is refused as out of range.
  if (!(newDelta >= 0 && newDelta <= 1))
    throw std::invalid_argument("Anti-money laundering: aml_delta must lie in [0, 1], " + formatNumber(newDelta) +
                                " given: set a value within it");
  // The value is truncated first, but the sign test below looks at the original number: 2.9 runs
  // two iterations, while -0.5 is refused although it truncates to 0.
  const std::optional<int32_t> newIterations = amlTruncatedInt32(hp.amlIterations);
  if (!newIterations.has_value())
    throw std::invalid_argument("Anti-money laundering: aml_iterations must be a finite number within the 32-bit "
                                "integer range, " +
                                amlNumberText(hp.amlIterations) + " given: set a number of iterations, 0 or more");
  // A negative count would run no iteration and report success.
  if (hp.amlIterations < 0)
    throw std::invalid_argument("Anti-money laundering: aml_iterations must be 0 or more, " +
                                amlNumberText(hp.amlIterations) + " given: set a number of iterations, 0 or more");
  if (hp.numAccounts < 1)
    throw std::invalid_argument("Anti-money laundering: num_accounts is " + std::to_string(hp.numAccounts) +
                                ": set num_accounts to the number of accounts, 1 or more");

  Transactions read;
  // Without a file the local map stays empty, so initialising again this way drops the transfers
  // held before.
  if (!fileNames.empty()) {
    if (fileNames.size() > 1)
      throw std::invalid_argument("Anti-money laundering reads its transfers from one CSV file, " +
                                  std::to_string(fileNames.size()) + " were given: give one file");
    const std::string extension = FileUtils::extractExtension(fileNames.front());
    if (extension != CSV)
      throw std::invalid_argument("Anti-money laundering reads its transfers from a CSV file, a " + extension +
                                  " file was given");
    // The count comes from the new settings because the member still holds the previous one at
    // this point.
    read = readTransactionsFor(*streams.at(0), hp.numAccounts);
  }

  // Members change only from here on, after the last check that can refuse the input. A new check
  // belongs above this line.
  delta = newDelta;
  numIterations = *newIterations;
  numAccounts = hp.numAccounts;
  transactions = std::move(read);
}

// IDs are checked against the stored count, so before initialisation, when it is 0, any transfer
// is refused. The assignment happens only once the whole stream has been accepted.
void AmlPlain::readTransactions(std::istream& in) { transactions = readTransactionsFor(in, numAccounts); }

AmlPlain::Transactions AmlPlain::readTransactionsFor(std::istream& in, int32_t accounts)
{
  // Row r is line r + 1: the file has no header, and blank lines only end it.
  const DoubleTensor rows = TextIoUtils::readMatrixFromCsvStream(in, false, 1, amlWholeCell);
  // This has to precede the loop below, which reads columns 0 to 2 of every row.
  if (rows.order() != 2 || rows.getDimSize(1) != 3)
    throw std::invalid_argument("Anti-money laundering: the transfer CSV file must have 3 columns (source account "
                                "ID, destination account ID, amount); line 1 holds " +
                                std::to_string(rows.getDimSize(1)) + ".");
  Transactions read;
  // The line that set each pair's amount, and the lines that replaced an earlier amount.
  std::map<std::pair<int32_t, int32_t>, int> lineOfPair;
  std::vector<std::string> replaced;
  for (int r = 0; r < rows.getDimSize(0); ++r) {
    int32_t values[3];
    for (int c = 0; c < 3; ++c) {
      // Fractions were already refused during parsing, so truncation loses nothing here; what
      // fails is NaN, an infinity or a number beyond 32 bits.
      const std::optional<int32_t> v = amlTruncatedInt32(rows.at(r, c));
      if (!v.has_value())
        throw std::invalid_argument("Anti-money laundering: line " + std::to_string(r + 1) + ", column " +
                                    std::to_string(c + 1) + " of the transfer CSV file holds " +
                                    amlNumberText(rows.at(r, c)) +
                                    ", which is not a finite number within the 32-bit integer range");
      values[c] = *v;
    }
    // The validator knows only the four numbers, so its error is caught and thrown again with the
    // advice and the line number added.
    try {
      validateTransactionData(accounts, values[0], values[1], values[2]);
    } catch (const std::invalid_argument& e) {
      // An account beyond num_accounts: the count that holds the whole file.
      int64_t largest = -1;
      // The scan covers the whole file so that one correction of the count is enough. Rows after
      // the failing one are still unchecked, hence -1 for cells that do not convert. With 5
      // accounts and a largest ID of 9, the message asks for 10 or more.
      for (int k = 0; k < rows.getDimSize(0); ++k)
        for (int c = 0; c < 2; ++c)
          largest = std::max(largest, static_cast<int64_t>(amlTruncatedInt32(rows.at(k, c)).value_or(-1)));
      std::string where = " (line " + std::to_string(r + 1) + " of the transfer CSV file";
      if (largest >= accounts)
        where += "; its largest account ID is " + std::to_string(largest) + ", so num_accounts must be " +
                 std::to_string(largest + 1) + " or more";
      throw std::invalid_argument(e.what() + amlTransferAdvice(accounts, values[0], values[1], values[2]) + where +
                                  ")");
    }
    // Indexing creates a 0 for a pair not seen before, and lines count from 1, so 0 means that no
    // earlier line set this pair.
    int& line = lineOfPair[{values[0], values[1]}];
    if (line != 0)
      replaced.push_back("line " + std::to_string(r + 1) + " (" + std::to_string(values[0]) + " -> " +
                         std::to_string(values[1]) + ": " + std::to_string(values[2]) + ") replaces line " +
                         std::to_string(line) + " (" + std::to_string(read[values[0]][values[1]]) + ")");
    line = r + 1;
    read[values[0]][values[1]] = values[2];
  }
  // Warning after the loop means that a refused file produces only its error.
  reportRepeatedPairs(replaced);
  return read;
}

void AmlPlain::reportRepeatedPairs(const std::vector<std::string>& replaced)
{
  if (replaced.empty())
    return;
  // Caps the list so that a file with many repeats still gives a readable warning: five repeats
  // show three, then "and 2 more".
  constexpr std::size_t shown = 3;
  std::string list;
  for (std::size_t i = 0; i < replaced.size() && i < shown; ++i)
    list += (i == 0 ? "" : ", ") + replaced[i];
  if (replaced.size() > shown)
    list += ", and " + std::to_string(replaced.size() - shown) + " more";
  std::cerr << "WARNING: the transfer CSV file repeats a (source, destination) pair on " << replaced.size()
            << (replaced.size() == 1 ? " line" : " lines")
            << "; the model keeps one amount per pair, that of the pair's last line: " << list
            << ". To count every transfer between two accounts, write one line per pair holding the sum of their "
               "amounts."
            << std::endl;
}

// A zero amount passes, and so does a transfer from an account to itself; the fit handles both
// like other transfers.
void AmlPlain::validateTransactionData(int32_t accounts, int32_t source, int32_t destination, int32_t amount)
{
  if (source < 0 || source > accounts - 1 || destination < 0 || destination > accounts - 1 || amount < 0)
    throw std::invalid_argument(
        "Anti-money laundering: invalid transfer. Source account ID: " + std::to_string(source) +
        ". Destination account ID: " + std::to_string(destination) + ". Amount: " + std::to_string(amount));
}

PlainModel::Tensors AmlPlain::preprocess(const Tensors& inputs) const
{
  always_assert(inputs.size() == 1);
  DoubleTensor allRisks(*inputs.front());
  always_assert(allRisks.getShape().at(1) == numAccounts);
  // Collapses the batch dimension, turning [1, n, b] into [1, n, 1]: risk rows (1, 2) and (3, 4)
  // become (4, 6).
  allRisks.sumOverDim(2);
  return {std::make_shared<const DoubleTensor>(std::move(allRisks))};
}

PlainModel::Tensors AmlPlain::predictImpl(const Tensors& /*inputs*/) const
{
  throw std::runtime_error("PlainModel.predict: the anti-money-laundering model does not predict: it computes the "
                           "accounts' risks when it is fitted; call fit instead");
}

void AmlPlain::fitImpl(const Tensors& inputs)
{
  const int n = numAccounts;
  // Training starts from the summed input alone; risks left by an earlier fit play no part.
  DoubleTensor trained(*preprocess(inputs).front());

  // incomingWeightedTransactions: W[s][i] = delta * amount(s -> i) / in(i), zero columns for
  // accounts that received nothing.
  DoubleTensor w({n, n});
  for (const auto& [source, destinations] : transactions)
    for (const auto& [destination, amount] : destinations)
      w.at(source, destination) = static_cast<double>(amount);
  // Scales each column to sum to delta, so an account takes in delta times the amount-weighted
  // average of its senders' risks. With delta 0.5 and receipts of 30 and 10, the factor is 0.5 /
  // 40 = 0.0125 and the weights are 0.375 and 0.125.
  for (int i = 0; i < n; ++i) {
    double received = 0;
    for (int s = 0; s < n; ++s)
      received += w.at(s, i);
    // The test avoids dividing by zero for an account that received nothing or only zero amounts;
    // its risk then just shrinks by 1 - delta per iteration.
    const double factor = received > 0 ? delta / received : 0.0;
    for (int s = 0; s < n; ++s)
      w.at(s, i) *= factor;
  }

  // A second tensor is needed because the loop scales the risks in place, while the product with
  // the weights must use the values from the start of the iteration.
  DoubleTensor prevRisks(trained);
  // With delta 0.5, risks (8, 4, 0) and account 2 receiving with weights 0.375 and 0.125 from
  // accounts 0 and 1, one iteration gives (4, 2, 3.5): the last is 0.5 * 0 + 8 * 0.375 + 4 *
  // 0.125.
  for (int t = 0; t < numIterations; ++t) {
    trained.multiplyScalar(1 - delta);
    prevRisks.matrixMultiply(w);
    trained.elementAdd(prevRisks);
    prevRisks = trained;
  }
  // The encrypted twin ends as a column after an odd number of iterations.
  if (numIterations > 0 && numIterations % 2 == 1)
    trained.reshape({n, 1, 1}, false, false);
  risks = std::move(trained);
}

std::vector<PlainTensorMetadata> AmlPlain::getInputsPlainTensorMetadata() const
{
  validateInit();
  always_assert(isFitMode());
  // The -1 leaves the number of risk rows open, which works because preprocess sums them away. The
  // account count is meaningful only after initialisation, hence the check first.
  return {PlainTensorMetadata({1, numAccounts, -1}, true, 2)};
}

std::shared_ptr<HeModel> AmlPlain::getEmptyHeModel(const HeContext& he) const { return std::make_shared<Aml>(he); }

void AmlPlain::compareWeights(const PlainModel& other, bool verbose, double eps) const
{
  const auto& otherAml = dynamic_cast<const AmlPlain&>(other);
  const DoubleTensor otherRisks(otherAml.risks);
  const DoubleTensor ownRisks(risks);
  // Both sides need the same shape, so the two models must have run iteration counts that leave
  // them both as a row or both as a column. A difference beyond eps throws here, so the mean
  // squared error below is printed only for a comparison that passed.
  const double mse = otherRisks.assertEquals(ownRisks, "Comparing trained risks and expected risks", eps, false);
  if (verbose)
    std::cout << "Mean squared error of HE compared to plain: " << mse << std::endl;
}

} // namespace orvane
