/*
 * Empties the plain weights and runs the clearing hook node by node, switching the circuit's flags
 * only once all nodes are done.
 */
#include "ai/tc/steps/StepClearConfidentialInfo.h"

#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/TcNode.h"

namespace orvane {

void StepClearConfidentialInfo::apply(TensorCircuit& tc)
{
  for (int i = 0; i < tc.getNumNodes(); ++i) {
    TcNode& node = tc.getNode(i);
    node.clearPlainWeights();
    node.stepClearConfidentialInfo();
  }
  tc.clearFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS});
  tc.setFlags({TensorCircuit::FLAG_CONFIDENTIAL_INFO_CLEARED});
}

} // namespace orvane
