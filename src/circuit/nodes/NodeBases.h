#pragma once

#include "circuit/nodes/Node.h"

#include <complex>
#include <cstdint>

namespace orvane {
class CTile;
class PTile;
} // namespace orvane

namespace orvane::circuit {

/// NonInputNode is the base of the nodes that compute from input nodes.
class NonInputNode : public Node
{
protected:
  using Node::Node;
};

/// UnaryNode is an operation on one ciphertext: executeOp applies executeUnaryOp to operand 0
/// in place. Category 3.
class UnaryNode : public NonInputNode
{
public:
  /// @throws assert_error "inputs.size() == 1"; std::bad_cast for an operand that is not a CTile.
  void executeOp() override;
  int getNodeCategory() const override { return 3; }

protected:
  using NonInputNode::NonInputNode;
  /// Applies the operation to the ciphertext in place.
  virtual void executeUnaryOp(CTile& c) = 0;
};

/// GenericUnaryNode is a one-ciphertext operation with a parameter, saved after the node body
/// and shown in the gate list: T is int32_t, double, std::complex<double> (not shown) or a
/// Device (shown as "CPU0", "GPU1").
template <class T>
class GenericUnaryNode : public UnaryNode
{
public:
  const T& getParam() const { return param; }
  void setParam(const T& val) { param = val; }

  void printGateListParameters(std::ostream& out) const override;
  void saveImpl(std::ostream& stream) const override;
  /// Reads the node body and the parameter; nothing changes when it throws.
  void loadImpl(std::istream& stream) override;

protected:
  using UnaryNode::UnaryNode;

  /// The operation's parameter.
  T param{};
};

extern template class GenericUnaryNode<int32_t>;
extern template class GenericUnaryNode<double>;
extern template class GenericUnaryNode<std::complex<double>>;
extern template class GenericUnaryNode<Device>;

/// BinaryCtxtNode is an operation on two ciphertexts: operand 0 is modified with operand 1 read.
/// Category 1.
class BinaryCtxtNode : public NonInputNode
{
public:
  /// @throws assert_error "inputs.size() == 2"; std::bad_cast for an operand that is not a CTile.
  void executeOp() override;
  int getNodeCategory() const override { return 1; }

protected:
  using NonInputNode::NonInputNode;
  virtual void executeBinaryOp(CTile& c1, const CTile& c2) = 0;
};

/// BinaryCommutativeCtxtNode is a BinaryCtxtNode whose operands may be swapped.
class BinaryCommutativeCtxtNode : public BinaryCtxtNode
{
public:
  bool isCommutative() const override { return true; }

protected:
  using BinaryCtxtNode::BinaryCtxtNode;
};

/// BinaryPtxtNode is an operation on a ciphertext (operand 0, modified) and a plaintext
/// (operand 1, read). Category 2.
class BinaryPtxtNode : public NonInputNode
{
public:
  /// @throws assert_error "inputs.size() == 2"; std::bad_cast for operands that are not a CTile
  ///         and a PTile.
  void executeOp() override;
  int getNodeCategory() const override { return 2; }

protected:
  using NonInputNode::NonInputNode;
  virtual void executeBinaryOp(CTile& c, const PTile& p) = 0;
};

} // namespace orvane::circuit
