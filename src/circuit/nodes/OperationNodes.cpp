/*
 * Generates the names, copying and operation of the thin node classes, one macro line per class.
 * ORVANE_CIRCUIT_DEFINE_NAMES supplies the class name, gate name and clone, and the unary, binary
 * and plain macros add the method that the base class's executeOp calls with the cast operands.
 * Each operation works in place on operand 0, which Node::execute then moves into outputs, so none
 * of them returns a tile. The class name is the macro argument turned into a string, so renaming a
 * class changes that name too and the string in NodeLoaders.cpp has to follow.
 */
#include "circuit/nodes/OperationNodes.h"

#include "hebase/CTile.h"
#include "hebase/PTile.h"

namespace orvane::circuit {

// Defines the class name, gate name and copy of a thin node class.
#define ORVANE_CIRCUIT_DEFINE_NAMES(Name, gate)                                                                        \
  std::string Name::getClassNameImpl() const { return #Name; }                                                         \
  const char* Name::getGateListName() const { return gate; }                                                           \
  std::shared_ptr<Node> Name::clone() const { return std::make_shared<Name>(*this); }

// Defines a thin one-ciphertext node: op is applied to the ciphertext c.
#define ORVANE_CIRCUIT_DEFINE_UNARY(Name, gate, op)                                                                    \
  ORVANE_CIRCUIT_DEFINE_NAMES(Name, gate)                                                                              \
  void Name::executeUnaryOp(CTile& c) { op; }

// Defines a thin ciphertext-ciphertext node: c1 is modified, c2 read.
#define ORVANE_CIRCUIT_DEFINE_BINARY(Name, gate, method)                                                               \
  ORVANE_CIRCUIT_DEFINE_NAMES(Name, gate)                                                                              \
  void Name::executeBinaryOp(CTile& c1, const CTile& c2) { c1.method(c2); }

// Defines a thin ciphertext-plaintext node: c is modified, p read.
#define ORVANE_CIRCUIT_DEFINE_PLAIN(Name, gate, method)                                                                \
  ORVANE_CIRCUIT_DEFINE_NAMES(Name, gate)                                                                              \
  void Name::executeBinaryOp(CTile& c, const PTile& p) { c.method(p); }

// The empty op leaves a body of just ";", so an OutputNode passes on the tile it was brought
// unchanged. In the other unary lines op is a whole expression pasted where c and the node's param
// are in scope; the comma in c.toDevice(param.first, param.second) does not split the macro
// argument because it stands inside parentheses. The binary and plain lines take a bare method
// name instead: AddNode expands to c1.add(c2). Operand order matters there, since SubNode calls
// c1.sub(c2) and the result stays in c1.
ORVANE_CIRCUIT_DEFINE_UNARY(OutputNode, "OUTPUT", )

ORVANE_CIRCUIT_DEFINE_BINARY(AddNode, "ADD", add)
ORVANE_CIRCUIT_DEFINE_BINARY(AddRawNode, "ADD_RAW", addRaw)
ORVANE_CIRCUIT_DEFINE_BINARY(SubNode, "SUB", sub)
ORVANE_CIRCUIT_DEFINE_BINARY(SubRawNode, "SUB_RAW", subRaw)
ORVANE_CIRCUIT_DEFINE_BINARY(MulNode, "MUL", multiply)
ORVANE_CIRCUIT_DEFINE_BINARY(MulRawNode, "MUL_RAW", multiplyRaw)

ORVANE_CIRCUIT_DEFINE_PLAIN(AddPlainNode, "PADD", addPlain)
ORVANE_CIRCUIT_DEFINE_PLAIN(AddPlainRawNode, "PADD_RAW", addPlainRaw)
ORVANE_CIRCUIT_DEFINE_PLAIN(SubPlainNode, "PSUB", subPlain)
ORVANE_CIRCUIT_DEFINE_PLAIN(SubPlainRawNode, "PSUB_RAW", subPlainRaw)
ORVANE_CIRCUIT_DEFINE_PLAIN(MulPlainNode, "PMUL", multiplyPlain)
ORVANE_CIRCUIT_DEFINE_PLAIN(MulPlainRawNode, "PMUL_RAW", multiplyPlainRaw)

ORVANE_CIRCUIT_DEFINE_UNARY(SquareNode, "SQ", c.square())
ORVANE_CIRCUIT_DEFINE_UNARY(SquareRawNode, "SQ_RAW", c.squareRaw())
ORVANE_CIRCUIT_DEFINE_UNARY(RelinNode, "RELIN", c.relinearize())
ORVANE_CIRCUIT_DEFINE_UNARY(RescNode, "RESC", c.rescale())
ORVANE_CIRCUIT_DEFINE_UNARY(RescRawNode, "RESC_RAW", c.rescaleRaw())
ORVANE_CIRCUIT_DEFINE_UNARY(NegNode, "NEG", c.negate())
ORVANE_CIRCUIT_DEFINE_UNARY(ConjNode, "CONJ", c.conjugate())
ORVANE_CIRCUIT_DEFINE_UNARY(ConjRawNode, "CONJ_RAW", c.conjugateRaw())
ORVANE_CIRCUIT_DEFINE_UNARY(BootstrapNode, "BOOTSTRAP", c.bootstrap())
ORVANE_CIRCUIT_DEFINE_UNARY(MultiplyImaginaryUnitNode, "MUL_IMAGINARY_UNIT", c.multiplyImaginaryUnit())
ORVANE_CIRCUIT_DEFINE_UNARY(NullifyImaginaryPartNode, "NULLIFY_IMAGINARY_PART", c.nullifyImaginaryPart())

ORVANE_CIRCUIT_DEFINE_UNARY(RotateNode, "ROTATE", c.rotate(param))
ORVANE_CIRCUIT_DEFINE_UNARY(SetCINode, "SET_CI", c.setChainIndex(param))
ORVANE_CIRCUIT_DEFINE_UNARY(AddScalarIntNode, "ADD_SCALAR_INT", c.addScalar(static_cast<int>(param)))
ORVANE_CIRCUIT_DEFINE_UNARY(MultiplyScalarIntNode, "MUL_SCALAR_INT", c.multiplyScalar(static_cast<int>(param)))
ORVANE_CIRCUIT_DEFINE_UNARY(AddScalarDoubleNode, "ADD_SCALAR_DOUBLE", c.addScalar(param))
ORVANE_CIRCUIT_DEFINE_UNARY(MultiplyScalarDoubleNode, "MUL_SCALAR_DOUBLE", c.multiplyScalar(param))
ORVANE_CIRCUIT_DEFINE_UNARY(AddScalarComplexNode, "ADD_SCALAR_COMPLEX", c.addScalar(param))
ORVANE_CIRCUIT_DEFINE_UNARY(MultiplyScalarComplexNode, "MUL_SCALAR_COMPLEX", c.multiplyScalar(param))
ORVANE_CIRCUIT_DEFINE_UNARY(ToDeviceNode, "TO_DEVICE", c.toDevice(param.first, param.second))

#undef ORVANE_CIRCUIT_DEFINE_PLAIN
#undef ORVANE_CIRCUIT_DEFINE_BINARY
#undef ORVANE_CIRCUIT_DEFINE_UNARY
#undef ORVANE_CIRCUIT_DEFINE_NAMES

} // namespace orvane::circuit
