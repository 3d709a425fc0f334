/*
 * Walks a plain circuit in topological order, so that a node derives its shapes after the nodes
 * feeding it, and checks names and weights on the way. Each node is named, initialised and then
 * compared with its own weights; the circuit's flag is set once the last one has passed. Whether
 * the circuit had plain weights is read at the start and kept in a member, because it decides if
 * the per-node check wants weights of the declared shapes or none.
 */
#include "ai/tc/steps/StepValidatePlainCircuitAndInitPlainInfo.h"

#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/TcNode.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/PrintUtils.h"

#include <set>
#include <stdexcept>

namespace orvane {

void StepValidatePlainCircuitAndInitPlainInfo::apply(TensorCircuit& tc)
{
  hadPlainWeights = tc.hasFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS});
  tc.validateLegalSimpleCircuit();
  std::set<std::string> names;
  for (int index : tc.getGraph().getTopologicalOrder()) {
    TcNode& node = tc.getNode(index);
    // Generated names go through the same duplicate check as the model's own, so naming has to
    // come first.
    if (node.getName().empty())
      node.setName(node.getTypeAsString() + "_" + std::to_string(node.getIndex()) + AUTO_NAME_SUFFIX);
    if (!names.insert(node.getName()).second)
      throw std::runtime_error("Node with name " + node.getName() +
                               " already exists in the circuit, nodes names must be unique");
    node.stepValidateAndInitPlainInfo();
    validatePlainShapes(node);
  }
  tc.setFlags({TensorCircuit::FLAG_INIT_ARCH});
}

void StepValidatePlainCircuitAndInitPlainInfo::validatePlainShapes(const TcNode& node) const
{
  always_assert(node.getWeightNames().size() == node.getPlainWeightShapes().size());
  always_assert(node.getWeightNames().size() == node.getPlainWeights().size());
  const std::vector<std::vector<int>>& shapes = node.getPlainWeightShapes();
  const std::vector<DoubleTensor>& weights = node.getPlainWeights();
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    if (shapes[i].empty())
      throw std::runtime_error("Node " + node.getTypeAndNameAsString() + " has empty plain shape " + std::to_string(i));
    if (hadPlainWeights) {
      // Shapes must agree in order and in every size: a bias of shape [1, 8] fails against a
      // declared [8], though both hold 8 values.
      if (weights[i].getShape() != shapes[i])
        throw std::runtime_error("Node " + node.getTypeAndNameAsString() + ", weight " + node.getWeightNames()[i] +
                                 ": shape meta data is " + vectorToString(shapes[i], false, true) +
                                 " while actual shape is " + weights[i].getShapeAsString());
    } else if (weights[i].size() > 0) {
      throw std::runtime_error("Node " + node.getTypeAndNameAsString() + " has non empty weight at " +
                               std::to_string(i) + " of shape " + weights[i].getShapeAsString() +
                               " though the circuit has flags indicating no weights should exist this point " +
                               node.getTensorCircuit().getFlagsAsString());
    }
  }
}

} // namespace orvane
