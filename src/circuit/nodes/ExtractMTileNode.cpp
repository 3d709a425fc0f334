/*
 * Cuts a tile's values out of a tensor repository, either during a run to fill an output tile or
 * on request to compute a signature. Both paths ask for real values first and take an empty result
 * to mean that the tensor is complex. The context and the repository are kept as plain pointers at
 * preparation, so both must outlive the execution that uses them.
 */
#include "circuit/nodes/ExtractMTileNode.h"

#include "circuit/values/LeveledRawValues.h"
#include "circuit/values/TensorRepository.h"
#include "hebase/MTile.h"
#include "hebase/utils/BinIoUtils.h"

#include <stdexcept>

namespace orvane::circuit {

ExtractMTileNode::ExtractMTileNode() = default;

ExtractMTileNode::ExtractMTileNode(uint64_t id, int32_t tensorIdVal, int32_t tileFlatIndexVal)
    : Node(id), tensorId(tensorIdVal), tileFlatIndex(tileFlatIndexVal)
{}

std::vector<double> ExtractMTileNode::getRawValues(const TensorRepository& repository) const
{
  std::vector<double> res;
  repository.extractTileValues(res, tensorId, tileFlatIndex);
  return res;
}

std::vector<std::complex<double>> ExtractMTileNode::getRawValuesComplex(const TensorRepository& repository) const
{
  std::vector<std::complex<double>> res;
  repository.extractTileValues(res, tensorId, tileFlatIndex);
  return res;
}

uint64_t ExtractMTileNode::getSignature(const TensorRepository& repository, int chainIndex) const
{
  const std::vector<double> vals = getRawValues(repository);
  uint64_t res = !vals.empty() ? LeveledRawValues::getSignature(vals)
                               : LeveledRawValues::getSignature(getRawValuesComplex(repository));
  // The chain index goes into the hash after the values, so the same tile wanted at chain indexes
  // 3 and 4 is not taken for one plaintext. An int converts to double exactly, so no two indexes
  // merge here.
  LeveledRawValues::updateHash(res, static_cast<double>(chainIndex));
  return res;
}

void ExtractMTileNode::prepareForCircuitRun(const RunResources& run)
{
  Node::prepareForCircuitRun(run);
  he = run.he;
  tensorRepository = run.tensorRepository;
}

void ExtractMTileNode::executeOp()
{
  if (he == nullptr || tensorRepository == nullptr)
    throw std::logic_error("The node was not prepared with a context and a repository");
  std::vector<std::complex<double>> vals;
  {
    // The real values live only in this block and are freed before the output tile is made. Values
    // {1.5, -2} become {(1.5, 0), (-2, 0)}.
    const std::vector<double> realVals = getRawValues(*tensorRepository);
    if (!realVals.empty())
      vals.assign(realVals.begin(), realVals.end());
    else
      vals = getRawValuesComplex(*tensorRepository);
  }
  auto res = std::make_shared<MTile>(*he);
  res->set(vals);
  outputs.assign(1, std::move(res));
}

void ExtractMTileNode::execute()
{
  if (isReadyForReuse())
    return;
  // There are no operands to bring or release, so the base's execute is not needed.
  executeOp();
  setReady();
}

void ExtractMTileNode::printGateListParameters(std::ostream& out) const
{
  Node::printGateListParameters(out);
  out << " Tensor ID: " << std::to_string(tensorId) << ", Tile flat index: " << std::to_string(tileFlatIndex);
}

std::shared_ptr<Node> ExtractMTileNode::clone() const { return std::make_shared<ExtractMTileNode>(*this); }

void ExtractMTileNode::saveImpl(std::ostream& stream) const
{
  Node::saveImpl(stream);
  // loadImpl reads these two fields in this same order after the node body; change both together.
  BinIoUtils::writeInt32(stream, tensorId);
  BinIoUtils::writeInt32(stream, tileFlatIndex);
}

void ExtractMTileNode::loadImpl(std::istream& stream)
{
  NodeBody body = readBody(stream);
  const int32_t loadedTensorId = BinIoUtils::readInt32(stream);
  const int32_t loadedTileFlatIndex = BinIoUtils::readInt32(stream);
  commitBody(std::move(body));
  tensorId = loadedTensorId;
  tileFlatIndex = loadedTileFlatIndex;
}

} // namespace orvane::circuit
