/*
 * Hands out the linked circuit and network by reference, asserting first that the link, null until
 * set, is there.
 */
#include "ai/tc/NeuralNetContext.h"

#include "hebase/utils/AssertError.h"

#include <cstddef>

namespace orvane {

TensorCircuit& NeuralNetContext::getTensorCircuit() const
{
  always_assert(tensorCircuit != NULL);
  return *tensorCircuit;
}

NeuralNet& NeuralNetContext::getNeuralNet() const
{
  always_assert(neuralNet != NULL);
  return *neuralNet;
}

} // namespace orvane
