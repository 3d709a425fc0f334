#pragma once

#include "circuit/nodes/NodeBases.h"

#include <memory>
#include <string>

namespace orvane::circuit {

// The thin node classes: each names itself (class name and gate name) and forwards one tile
// operation; saving, loading and execution are their bases'. Every class is built from an id
// (and default-built by its loader); the recording then adds its input ids and sets its
// parameter.

/// Declares the names and the copy of a thin node class derived from Base.
#define ORVANE_CIRCUIT_NODE_NAMES(Name, Base)                                                                          \
public:                                                                                                                \
  using NodeBase = Base;                                                                                               \
  using NodeBase::NodeBase;                                                                                            \
  std::string getClassNameImpl() const override;                                                                       \
  const char* getGateListName() const override;                                                                        \
  std::shared_ptr<Node> clone() const override;

/// Declares a thin one-ciphertext node class (Base is UnaryNode or a GenericUnaryNode).
#define ORVANE_CIRCUIT_UNARY_NODE(Name, Base)                                                                          \
  class Name final : public Base                                                                                       \
  {                                                                                                                    \
    ORVANE_CIRCUIT_NODE_NAMES(Name, Base)                                                                              \
  protected:                                                                                                           \
    void executeUnaryOp(CTile& c) override;                                                                            \
  }

/// Declares a thin ciphertext-ciphertext node class (Base is BinaryCtxtNode or
/// BinaryCommutativeCtxtNode).
#define ORVANE_CIRCUIT_BINARY_NODE(Name, Base)                                                                         \
  class Name final : public Base                                                                                       \
  {                                                                                                                    \
    ORVANE_CIRCUIT_NODE_NAMES(Name, Base)                                                                              \
  protected:                                                                                                           \
    void executeBinaryOp(CTile& c1, const CTile& c2) override;                                                         \
  }

/// Declares a thin ciphertext-plaintext node class.
#define ORVANE_CIRCUIT_PLAIN_NODE(Name)                                                                                \
  class Name final : public BinaryPtxtNode                                                                             \
  {                                                                                                                    \
    ORVANE_CIRCUIT_NODE_NAMES(Name, BinaryPtxtNode)                                                                    \
  protected:                                                                                                           \
    void executeBinaryOp(CTile& c, const PTile& p) override;                                                           \
  }

/// OutputNode holds operand 0 as its output and does nothing to it; it has no consumers, so it
/// keeps the tile until clearAfterCircuitRun ("OUTPUT").
ORVANE_CIRCUIT_UNARY_NODE(OutputNode, UnaryNode);

// Ciphertext-ciphertext operations: operand 0 op= operand 1.
ORVANE_CIRCUIT_BINARY_NODE(AddNode, BinaryCommutativeCtxtNode);    ///< "ADD": CTile::add
ORVANE_CIRCUIT_BINARY_NODE(AddRawNode, BinaryCommutativeCtxtNode); ///< "ADD_RAW": CTile::addRaw
ORVANE_CIRCUIT_BINARY_NODE(SubNode, BinaryCtxtNode);               ///< "SUB": CTile::sub
ORVANE_CIRCUIT_BINARY_NODE(SubRawNode, BinaryCtxtNode);            ///< "SUB_RAW": CTile::subRaw
ORVANE_CIRCUIT_BINARY_NODE(MulNode, BinaryCommutativeCtxtNode);    ///< "MUL": CTile::multiply
ORVANE_CIRCUIT_BINARY_NODE(MulRawNode, BinaryCommutativeCtxtNode); ///< "MUL_RAW": CTile::multiplyRaw

// Ciphertext-plaintext operations: operand 0 op= plaintext operand 1.
ORVANE_CIRCUIT_PLAIN_NODE(AddPlainNode);    ///< "PADD": CTile::addPlain
ORVANE_CIRCUIT_PLAIN_NODE(AddPlainRawNode); ///< "PADD_RAW": CTile::addPlainRaw
ORVANE_CIRCUIT_PLAIN_NODE(SubPlainNode);    ///< "PSUB": CTile::subPlain
ORVANE_CIRCUIT_PLAIN_NODE(SubPlainRawNode); ///< "PSUB_RAW": CTile::subPlainRaw
ORVANE_CIRCUIT_PLAIN_NODE(MulPlainNode);    ///< "PMUL": CTile::multiplyPlain
ORVANE_CIRCUIT_PLAIN_NODE(MulPlainRawNode); ///< "PMUL_RAW": CTile::multiplyPlainRaw

// One-ciphertext operations.
ORVANE_CIRCUIT_UNARY_NODE(SquareNode, UnaryNode);                ///< "SQ": CTile::square
ORVANE_CIRCUIT_UNARY_NODE(SquareRawNode, UnaryNode);             ///< "SQ_RAW": CTile::squareRaw
ORVANE_CIRCUIT_UNARY_NODE(RelinNode, UnaryNode);                 ///< "RELIN": CTile::relinearize
ORVANE_CIRCUIT_UNARY_NODE(RescNode, UnaryNode);                  ///< "RESC": CTile::rescale
ORVANE_CIRCUIT_UNARY_NODE(RescRawNode, UnaryNode);               ///< "RESC_RAW": CTile::rescaleRaw
ORVANE_CIRCUIT_UNARY_NODE(NegNode, UnaryNode);                   ///< "NEG": CTile::negate
ORVANE_CIRCUIT_UNARY_NODE(ConjNode, UnaryNode);                  ///< "CONJ": CTile::conjugate
ORVANE_CIRCUIT_UNARY_NODE(ConjRawNode, UnaryNode);               ///< "CONJ_RAW": CTile::conjugateRaw
ORVANE_CIRCUIT_UNARY_NODE(BootstrapNode, UnaryNode);             ///< "BOOTSTRAP": CTile::bootstrap
ORVANE_CIRCUIT_UNARY_NODE(MultiplyImaginaryUnitNode, UnaryNode); ///< "MUL_IMAGINARY_UNIT"
ORVANE_CIRCUIT_UNARY_NODE(NullifyImaginaryPartNode, UnaryNode);  ///< "NULLIFY_IMAGINARY_PART"

// One-ciphertext operations with a parameter (param).
ORVANE_CIRCUIT_UNARY_NODE(RotateNode, GenericUnaryNode<int32_t>);              ///< "ROTATE": rotate by param
ORVANE_CIRCUIT_UNARY_NODE(SetCINode, GenericUnaryNode<int32_t>);               ///< "SET_CI": setChainIndex(param)
ORVANE_CIRCUIT_UNARY_NODE(AddScalarIntNode, GenericUnaryNode<int32_t>);        ///< "ADD_SCALAR_INT"
ORVANE_CIRCUIT_UNARY_NODE(MultiplyScalarIntNode, GenericUnaryNode<int32_t>);   ///< "MUL_SCALAR_INT"
ORVANE_CIRCUIT_UNARY_NODE(AddScalarDoubleNode, GenericUnaryNode<double>);      ///< "ADD_SCALAR_DOUBLE"
ORVANE_CIRCUIT_UNARY_NODE(MultiplyScalarDoubleNode, GenericUnaryNode<double>); ///< "MUL_SCALAR_DOUBLE"
ORVANE_CIRCUIT_UNARY_NODE(AddScalarComplexNode, GenericUnaryNode<std::complex<double>>); ///< "ADD_SCALAR_COMPLEX"
ORVANE_CIRCUIT_UNARY_NODE(MultiplyScalarComplexNode,
                          GenericUnaryNode<std::complex<double>>); ///< "MUL_SCALAR_COMPLEX"
ORVANE_CIRCUIT_UNARY_NODE(ToDeviceNode, GenericUnaryNode<Device>); ///< "TO_DEVICE": toDevice(param)

#undef ORVANE_CIRCUIT_UNARY_NODE
#undef ORVANE_CIRCUIT_BINARY_NODE
#undef ORVANE_CIRCUIT_PLAIN_NODE
#undef ORVANE_CIRCUIT_NODE_NAMES

} // namespace orvane::circuit
