/*
 * Gives passes two measures of a node taken from its graph neighbours: the greatest need among its
 * consumers, and the chain indexes it uses up relative to its inputs.
 */
#include "circuit/optimizer/CircuitOptimizer.h"

#include "circuit/nodes/Node.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace orvane::circuit {

int32_t CircuitOptimizer::getMaxConsumerNeeds(const std::shared_ptr<Node>& node, std::map<uint64_t, int>& needs)
{
  int32_t res = 0;
  for (const std::shared_ptr<Node>& consumer : node->getConsumers())
    res = std::max(res, needs.at(consumer->getId()));
  return res;
}

int32_t CircuitOptimizer::getNodeDepthConsumption(const std::shared_ptr<Node>& node)
{
  const char* gate = node->getGateListName();
  // These gates return before the rise check below, so one that ends above its input's chain index
  // does not throw.
  if (std::strcmp(gate, "BOOTSTRAP") == 0 || std::strcmp(gate, "BOOTSTRAPREAL") == 0 ||
      std::strcmp(gate, "SET_CI") == 0)
    return 0;
  const std::vector<std::shared_ptr<Node>>& inputs = node->getInputs();
  if (inputs.empty())
    return 0;
  // The lowest chain index among the inputs: -1 stands for none seen yet.
  int32_t lowest = -1;
  for (const std::shared_ptr<Node>& input : inputs)
    if (lowest == -1 || input->getChainIndex() < lowest)
      lowest = input->getChainIndex();
  if (lowest < node->getChainIndex())
    throw std::runtime_error("Unexpected rise of CI ");
  // Inputs at 7 and 5 with the node at 4 give 5 - 4 = 1.
  return lowest - node->getChainIndex();
}

} // namespace orvane::circuit
