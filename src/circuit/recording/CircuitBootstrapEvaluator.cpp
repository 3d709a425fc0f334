/*
 * Records bootstraps as circuit nodes without refreshing any data. Both entry points take tiles
 * holding recording placeholders, link a new node to the ids those placeholders had on entry, move
 * the placeholders to fresh ids and the target chain index, then hand the node to the context. The
 * constructor must have resolved the target first, because both methods store
 * config.targetChainIndex as it stands.
 */
#include "circuit/recording/CircuitBootstrapEvaluator.h"

#include "circuit/nodes/BootstrapRealNode.h"
#include "circuit/nodes/OperationNodes.h"
#include "circuit/recording/CircuitCiphertext.h"
#include "circuit/recording/CircuitContext.h"
#include "hebase/CTile.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/OrvaneTimer.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <typeinfo>

namespace orvane {

CircuitBootstrapEvaluator::CircuitBootstrapEvaluator(const CircuitContext& he, const BootstrapConfig& config)
    : AbstractBootstrapEvaluator(he, config), circuitContext(he)
{
  always_assert(he.getTraits().getSupportsCKKSBootstrapping());
  resolveTargetChainIndex("CircuitContext");
}

CircuitBootstrapEvaluator::~CircuitBootstrapEvaluator() = default;

void CircuitBootstrapEvaluator::bootstrap(CTile& c) const
{
  OrvaneTimer timer("CircuitBootstrapEvaluator::bootstrap");
  if (c.isEmpty())
    throw std::runtime_error("Ciphertext is empty.");
  auto& ct = dynamic_cast<CircuitCiphertext&>(c.getImpl());
  // Read before setNewId overwrites ct.id; otherwise the node would list itself as its own input.
  const uint64_t input = ct.id;
  ct.setNewId();
  auto node = std::make_shared<circuit::BootstrapNode>(ct.id);
  node->addInputId(input);
  ct.chainIndex = config.targetChainIndex;
  // Taken after the assignment above, so the node carries the index reached by the bootstrap, not
  // the one before it.
  node->setChainIndex(c.getChainIndex());
  node->setRecordedDevice(c.getCurrentDevice());
  circuitContext.logOperator(node);
}

void CircuitBootstrapEvaluator::bootstrapReal(CTile& c1, CTile& c2) const
{
  OrvaneTimer timer("CircuitBootstrapEvaluator::bootstrapReal");
  if (c1.isEmpty() || c2.isEmpty())
    throw std::runtime_error("Ciphertext is empty.");
  auto& ct1 = dynamic_cast<CircuitCiphertext&>(c1.getImpl());
  auto& ct2 = dynamic_cast<CircuitCiphertext&>(c2.getImpl());
  // The node's id must exceed both inputs' ids: with inputs 5 and 9 it is drawn above 9.
  auto node = std::make_shared<circuit::BootstrapRealNode>(circuitContext.takeNodeId(std::max(ct1.id, ct2.id)));
  node->addInputId(ct1.id);
  node->addInputId(ct2.id);
  // The selectors read the node: their ids stay above its id.
  const uint64_t out1 = ct1.setNewId(node->getId());
  const uint64_t out2 = ct2.setNewId(node->getId());
  ct1.chainIndex = config.targetChainIndex;
  ct2.chainIndex = config.targetChainIndex;
  node->setChainIndex(c1.getChainIndex());
  node->setRecordedDevice(c1.getCurrentDevice());
  circuitContext.logMultiOutputsOperator(node, {out1, out2});
}

} // namespace orvane
