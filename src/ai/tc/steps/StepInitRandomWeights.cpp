#include "ai/tc/steps/StepInitRandomWeights.h"

#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/TcNode.h"

namespace orvane {

void StepInitRandomWeights::apply(TensorCircuit& tc)
{
  const std::string operation = "Initializing random weights";
  tc.assertHasFlags({TensorCircuit::FLAG_INIT_ARCH}, operation);
  tc.assertNoFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS}, operation);
  // The bounds are checked once by the random fill itself, before any weight changes.
  DoubleTensor probe({1});
  probe.initRandom(low, high, sparseRate);
  for (int i = 0; i < tc.getNumNodes(); ++i)
    tc.getNode(i).stepInitRandomWeights(low, high, sparseRate);
  tc.setFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS});
}

} // namespace orvane
