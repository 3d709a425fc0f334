// The risk propagation of the encrypted anti-money-laundering model: fitEnd and one iteration.

#include "ai/aml/Aml.h"

#include "hebase/HeContext.h"
#include "hebase/TimerSection.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/PTileTensor.h"
#include "math/tile/TTEncoder.h"

#include <iostream>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace orvane {

void Aml::fitEnd()
{
  TimerSection timer("Aml::fitEnd");
  // Training needs a fit input since the last training (or load): trained risks are not trained
  // again.
  if (startNewSum)
    throw std::runtime_error("Aml.fit_end: the model has not been fitted: no fit input was received; call fit first");
  // The next fit sums its own inputs, also when this training fails.
  startNewSum = true;
  if (numIterations < 1)
    return;

  // incoming[i]: the (source, amount) pairs of the transfers to account i, sources ascending.
  std::vector<std::vector<std::pair<int32_t, int32_t>>> incoming(numAccounts);
  for (const auto& [source, destinations] : transactions)
    for (const auto& [destination, amount] : destinations)
      incoming.at(destination).emplace_back(source, amount);

  const TTEncoder encoder(*he);
  CTileTensor current(*risks);
  for (int t = 0; t < numIterations; ++t)
    runIteration(t, current, encoder, incoming);
  *risks = std::move(current);
}

void Aml::runIteration(int t, CTileTensor& current, const TTEncoder& encoder,
                       const std::vector<std::vector<std::pair<int32_t, int32_t>>>& incoming) const
{
  const bool verbose = isVerbose();
  if (verbose) {
    std::cout << "Executing AML iteration #" << t << std::endl;
    current.debugPrint("Risks", VERBOSITY_REGULAR, std::cout);
  }
  const CTileTensor prevRisks(current);

  // An even iteration turns the row into a column (parts along dimension 0, summing over
  // dimension 1); an odd one turns the column back into a row.
  const int p = t % 2;
  const int sumDim = 1 - p;
  const TTShape& matrixShape = p == 0 ? evenIterMatrixShape : oddIterMatrixShape;
  const TTShape& partShape = p == 0 ? evenIterPartShape : oddIterPartShape;
  const int chunk = matrixShape.getDim(p).getTileSize();
  const int numChunks = (numAccounts + chunk - 1) / chunk;
  const std::vector<int> matrixSizes = matrixShape.getOriginalSizes();
  // at returns the element of a chunk's matrix for the account of the chunk and the other account.
  const auto at = [p](DoubleTensor& m, int inChunk, int other) -> double& {
    return p == 0 ? m.at(inChunk, other, 0) : m.at(other, inChunk, 0);
  };

  // (1 - delta) times the risks, rebuilt in the other layout.
  std::vector<CTileTensor> parts;
  parts.reserve(numChunks);
  for (int k = 0; k < numChunks; ++k) {
    DoubleTensor m(matrixSizes);
    for (int j = 0; j < chunk && k * chunk + j < numAccounts; ++j)
      at(m, j, k * chunk + j) = 1 - delta;
    PTileTensor encoded(*he);
    encoder.encode(encoded, matrixShape, m, current.getChainIndex());
    parts.push_back(current.getMatrixMultiplication(encoded, sumDim));
  }
  current = CTileTensor::combineAlongDim(parts, p);
  current.resizeOriginalDim(p, numAccounts);
  if (verbose)
    current.debugPrint("Risks, after multiplying by (1-delta)", VERBOSITY_REGULAR, std::cout);

  // The part of a chunk without weights: zeros at the chain index of the products, with the
  // unknown slots the products have; encrypted once, when a chunk first needs it.
  std::optional<CTileTensor> zeroPart;

  // prevRisks times incomingWeightedTransactions, chunk by chunk.
  std::vector<CTileTensor> products;
  products.reserve(numChunks);
  for (int k = 0; k < numChunks; ++k) {
    DoubleTensor w(matrixSizes);
    bool anyWeight = false;
    for (int i = k * chunk; i < k * chunk + chunk && i < numAccounts; ++i) {
      double received = 0;
      for (const auto& [source, amount] : incoming[i])
        received += static_cast<double>(amount);
      if (received == 0)
        continue;
      const double factor = delta / received;
      for (const auto& [source, amount] : incoming[i]) {
        at(w, i - k * chunk, source) = factor * amount;
        anyWeight = anyWeight || factor * amount != 0;
      }
    }
    if (!anyWeight) {
      if (!zeroPart) {
        zeroPart.emplace(*he);
        encoder.encodeEncrypt(*zeroPart, partShape, DoubleTensor(partShape.getOriginalSizes()),
                              prevRisks.getChainIndex() - 1);
        zeroPart->setDimUnknown(1);
      }
      products.push_back(*zeroPart);
      continue;
    }
    PTileTensor encoded(*he);
    encoder.encode(encoded, matrixShape, w, prevRisks.getChainIndex());
    products.push_back(prevRisks.getMultiplyPlainAndSum(encoded, sumDim));
  }
  CTileTensor product = CTileTensor::combineAlongDim(products, p);
  product.resizeOriginalDim(p, numAccounts);

  current.add(product);
  if (p == 0) {
    current.clearUnknowns();
    current.duplicateOverDim(1);
  }
  if (verbose) {
    product.debugPrint("Product of prevRisks and incomingWeightedTransactions", VERBOSITY_REGULAR, std::cout);
    current.debugPrint("Risks, after adding the product above", VERBOSITY_REGULAR, std::cout);
  }
}

} // namespace orvane
