/*
 * Checks and casts a node's operands before handing them to its operation, and prints, saves and
 * loads node parameters. Node::execute fills inputs and calls executeOp, which passes operand 0 as
 * the tile to modify; execute then moves that tile into outputs. The parameter code picks its
 * branch from T at compile time, and saveImpl and loadImpl must keep the same field order.
 */
#include "circuit/nodes/NodeBases.h"

#include "hebase/CTile.h"
#include "hebase/PTile.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"

#include <string>
#include <type_traits>

namespace orvane::circuit {

void UnaryNode::executeOp()
{
  always_assert(inputs.size() == 1);
  executeUnaryOp(dynamic_cast<CTile&>(getOperand(0)));
}

void BinaryCtxtNode::executeOp()
{
  always_assert(inputs.size() == 2);
  // Operand 1 is bound as const because bringInputShareOrCopy may hand over a tile that other
  // consumers read too.
  executeBinaryOp(dynamic_cast<CTile&>(getOperand(0)), dynamic_cast<const CTile&>(getOperand(1)));
}

void BinaryPtxtNode::executeOp()
{
  always_assert(inputs.size() == 2);
  executeBinaryOp(dynamic_cast<CTile&>(getOperand(0)), dynamic_cast<const PTile&>(getOperand(1)));
}

// ---------------------------------------------------------------- parameters

template <class T>
void GenericUnaryNode<T>::printGateListParameters(std::ostream& out) const
{
  Node::printGateListParameters(out);
  if constexpr (std::is_same_v<T, int32_t>)
    out << ' ' << std::to_string(param);
  else if constexpr (std::is_same_v<T, double>)
    out << ' ' << param;
  else if constexpr (std::is_same_v<T, Device>)
    out << ' ' << (param.first == DEVICE_CPU ? "CPU" : "GPU") << std::to_string(param.second);
  // A complex parameter is not shown.
}

template <class T>
void GenericUnaryNode<T>::saveImpl(std::ostream& stream) const
{
  Node::saveImpl(stream);
  if constexpr (std::is_same_v<T, int32_t>)
    BinIoUtils::writeInt32(stream, param);
  else if constexpr (std::is_same_v<T, double>)
    BinIoUtils::writeDouble(stream, param);
  else if constexpr (std::is_same_v<T, std::complex<double>>)
    BinIoUtils::writeComplex(stream, param);
  else {
    BinIoUtils::writeInt32(stream, param.first);
    BinIoUtils::writeInt32(stream, param.second);
  }
}

template <class T>
void GenericUnaryNode<T>::loadImpl(std::istream& stream)
{
  // Body and parameter are read into locals first, so a read that throws leaves the node as it
  // was.
  NodeBody body = readBody(stream);
  T loaded{};
  if constexpr (std::is_same_v<T, int32_t>)
    loaded = BinIoUtils::readInt32(stream);
  else if constexpr (std::is_same_v<T, double>)
    loaded = BinIoUtils::readDouble(stream);
  else if constexpr (std::is_same_v<T, std::complex<double>>)
    loaded = BinIoUtils::readComplex(stream);
  else {
    loaded.first = static_cast<DeviceType>(BinIoUtils::readInt32(stream));
    loaded.second = BinIoUtils::readInt32(stream);
  }
  commitBody(std::move(body));
  param = loaded;
}

// The template bodies are visible only in this .cpp, so a further T needs a line here and an
// extern one in the header.
template class GenericUnaryNode<int32_t>;
template class GenericUnaryNode<double>;
template class GenericUnaryNode<std::complex<double>>;
template class GenericUnaryNode<Device>;

} // namespace orvane::circuit
