#include "circuit/nodes/ExtractMTileNode.h"

#include "circuit/graph/Circuit.h"

namespace orvane::circuit {

// The circuit forms of ExtractMTileNode live with the circuit: the node folder comes before it.

std::vector<double> ExtractMTileNode::getRawValues(const Circuit& circuit) const
{
  return getRawValues(*circuit.getTensorRepository());
}

std::vector<std::complex<double>> ExtractMTileNode::getRawValuesComplex(const Circuit& circuit) const
{
  return getRawValuesComplex(*circuit.getTensorRepository());
}

uint64_t ExtractMTileNode::getSignature(const Circuit& circuit, int chainIndex) const
{
  return getSignature(*circuit.getTensorRepository(), chainIndex);
}

} // namespace orvane::circuit
