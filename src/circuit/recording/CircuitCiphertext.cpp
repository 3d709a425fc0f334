/*
 * Implements ciphertext operations by appending nodes to a circuit. Apart from innerSum, which is
 * built from other operations, the recorded operations pick a node type and a chain index change
 * and go through four shared templates. These run the checks, swap the placeholder's id for a new
 * one while keeping the old one as input, stamp the node and log it through the context. Because
 * the id names the latest node, successive calls on one object become a chain of linked nodes.
 * Saving leaves the id out, so loading starts a new chain with an input node.
 */
#include "circuit/recording/CircuitCiphertext.h"

#include "circuit/nodes/OperationNodes.h"
#include "circuit/recording/CircuitContext.h"
#include "circuit/recording/CircuitPlaintext.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/OrvaneTimer.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <typeinfo>

namespace orvane {

// Keeps the address of he without owning it, so the context must outlive the placeholder and its
// copies.
CircuitCiphertext::CircuitCiphertext(const CircuitContext& he) : AbstractCiphertext(he), context(&he) {}

CircuitCiphertext::CircuitCiphertext(const CircuitCiphertext& src) = default;

CircuitCiphertext::~CircuitCiphertext() = default;

// Asks for an id above the larger of the two: with id 4 and above 9, the new id is over 9. The
// result refers to the member itself, so a caller that needs the value later must copy it.
uint64_t& CircuitCiphertext::setNewId(uint64_t above)
{
  id = context->takeNodeId(std::max(id, above));
  return id;
}

std::shared_ptr<AbstractCiphertext> CircuitCiphertext::doClone() const
{
  OrvaneTimer timer("CircuitCiphertext::doClone");
  return std::make_shared<CircuitCiphertext>(*this);
}

int CircuitCiphertext::slotCount() const { return context->slotCount(); }

// ---- Checks ----

void CircuitCiphertext::requireRecorded() const
{
  if (id == 0)
    throw std::runtime_error(
        "CircuitCiphertext: operation on a ciphertext that was never encrypted, loaded or bootstrapped");
}

namespace {

// The checks of validateCompatibility for an operand of either kind; kind names it in the message.
template <class Operand>
void circuitCiphertextCheckOperand(const CircuitCiphertext& c, const Operand& other, const char* kind)
{
  if (c.rawVals.size() != other.rawVals.size())
    throw std::invalid_argument("mismatching sizes");
  // Where the context manages chain indexes itself, operands at 7 and 5 may be mixed; elsewhere
  // the caller has to align them first.
  if (c.context->getTraits().getAutomaticallyManagesChainIndices())
    return;
  if (c.getChainIndex() != other.getChainIndex())
    throw std::invalid_argument(
        "CircuitCiphertext: mismatching chain indexes. This ciphertext: " + std::to_string(c.getChainIndex()) +
        ", other " + kind + ": " + std::to_string(other.getChainIndex()));
}

} // namespace

void CircuitCiphertext::validateCompatibility(const CircuitCiphertext& other) const
{
  circuitCiphertextCheckOperand(*this, other, "ciphertext");
}

void CircuitCiphertext::validateCompatibility(const CircuitPlaintext& other) const
{
  circuitCiphertextCheckOperand(*this, other, "plaintext");
}

// ---- Recording ----

uint64_t CircuitCiphertext::advanceId(uint64_t operand)
{
  // Must be read before setNewId replaces it: the old id becomes the new node's first input, its
  // link to the value it works on.
  const uint64_t previous = id;
  setNewId(operand);
  return previous;
}

void CircuitCiphertext::finishNode(circuit::Node& node, int newChainIndex)
{
  // A negative request is dropped: a lowering operation at 3 passes 2 and stores it, while one at
  // 0 passes -1 and the placeholder stays at 0. The node is stamped afterwards and so carries the
  // stored index.
  if (newChainIndex >= 0)
    chainIndex = newChainIndex;
  node.setChainIndex(chainIndex);
  node.setRecordedDevice(getCurrentDevice());
}

// Casts and checks come before advanceId, so a refused operand throws while the id is still
// untouched. Input order matters for subtraction: this placeholder's old id goes first, the
// operand's second.
template <class NodeT>
void CircuitCiphertext::recordBinary(const char* section, const AbstractCiphertext& other, bool lowersChainIndex)
{
  OrvaneTimer timer(section);
  const auto& operand = dynamic_cast<const CircuitCiphertext&>(other);
  requireRecorded();
  operand.requireRecorded();
  validateCompatibility(operand);
  const uint64_t operandId = operand.id; // noted first: operand may be this placeholder
  const uint64_t input = advanceId(operandId);
  auto node = std::make_shared<NodeT>(id);
  node->addInputId(input);
  node->addInputId(operandId);
  finishNode(*node, lowersChainIndex ? chainIndex - 1 : chainIndex);
  context->logOperator(node);
}

// The plaintext's id takes part in the draw, keeping the node's id above both inputs. The
// plaintext itself is passed to the log call because its values may have to be recorded as an
// input node too.
template <class NodeT>
void CircuitCiphertext::recordPlain(const char* section, const AbstractPlaintext& other, bool lowersChainIndex)
{
  OrvaneTimer timer(section);
  const auto& pt = dynamic_cast<const CircuitPlaintext&>(other);
  requireRecorded();
  validateCompatibility(pt);
  const uint64_t input = advanceId(pt.id);
  auto node = std::make_shared<NodeT>(id);
  node->addInputId(input);
  node->addInputId(pt.id);
  finishNode(*node, lowersChainIndex ? chainIndex - 1 : chainIndex);
  context->logPlaintextOperator(node, pt);
}

template <class NodeT>
void CircuitCiphertext::recordUnary(const char* section, bool lowersChainIndex)
{
  OrvaneTimer timer(section);
  requireRecorded();
  const uint64_t input = advanceId();
  auto node = std::make_shared<NodeT>(id);
  node->addInputId(input);
  finishNode(*node, lowersChainIndex ? chainIndex - 1 : chainIndex);
  context->logOperator(node);
}

// Takes the resulting chain index itself, not a lowering flag, because setChainIndex can jump to
// an arbitrary one. The other callers derive it from the index held before the call.
template <class NodeT, class Param>
void CircuitCiphertext::recordWithParam(const char* section, const Param& param, int newChainIndex)
{
  OrvaneTimer timer(section);
  requireRecorded();
  const uint64_t input = advanceId();
  auto node = std::make_shared<NodeT>(id);
  node->addInputId(input);
  node->setParam(param);
  finishNode(*node, newChainIndex);
  context->logOperator(node);
}

void CircuitCiphertext::add(const AbstractCiphertext& other)
{
  recordBinary<circuit::AddNode>("CircuitCiphertext::add", other, false);
}

void CircuitCiphertext::addRaw(const AbstractCiphertext& other)
{
  recordBinary<circuit::AddRawNode>("CircuitCiphertext::addRaw", other, false);
}

void CircuitCiphertext::sub(const AbstractCiphertext& other)
{
  recordBinary<circuit::SubNode>("CircuitCiphertext::sub", other, false);
}

void CircuitCiphertext::subRaw(const AbstractCiphertext& other)
{
  recordBinary<circuit::SubRawNode>("CircuitCiphertext::subRaw", other, false);
}

void CircuitCiphertext::multiply(const AbstractCiphertext& other)
{
  recordBinary<circuit::MulNode>("CircuitCiphertext::multiply", other, true);
}

// Leaves the chain index alone, unlike multiply: from index 5, multiply gives 4, while multiplyRaw
// stays at 5 until a recorded rescale or rescaleRaw brings it to 4.
void CircuitCiphertext::multiplyRaw(const AbstractCiphertext& other)
{
  recordBinary<circuit::MulRawNode>("CircuitCiphertext::multiplyRaw", other, false);
}

void CircuitCiphertext::addPlain(const AbstractPlaintext& other)
{
  recordPlain<circuit::AddPlainNode>("CircuitCiphertext::addPlain", other, false);
}

void CircuitCiphertext::addPlainRaw(const AbstractPlaintext& other)
{
  recordPlain<circuit::AddPlainRawNode>("CircuitCiphertext::addPlainRaw", other, false);
}

void CircuitCiphertext::subPlain(const AbstractPlaintext& other)
{
  recordPlain<circuit::SubPlainNode>("CircuitCiphertext::subPlain", other, false);
}

void CircuitCiphertext::subPlainRaw(const AbstractPlaintext& other)
{
  recordPlain<circuit::SubPlainRawNode>("CircuitCiphertext::subPlainRaw", other, false);
}

void CircuitCiphertext::multiplyPlain(const AbstractPlaintext& other)
{
  recordPlain<circuit::MulPlainNode>("CircuitCiphertext::multiplyPlain", other, true);
}

void CircuitCiphertext::multiplyPlainRaw(const AbstractPlaintext& other)
{
  recordPlain<circuit::MulPlainRawNode>("CircuitCiphertext::multiplyPlainRaw", other, false);
}

void CircuitCiphertext::square() { recordUnary<circuit::SquareNode>("CircuitCiphertext::square", true); }

void CircuitCiphertext::squareRaw() { recordUnary<circuit::SquareRawNode>("CircuitCiphertext::squareRaw", false); }

void CircuitCiphertext::addScalar(int scalar)
{
  recordWithParam<circuit::AddScalarIntNode>("CircuitCiphertext::addScalar", static_cast<int32_t>(scalar), chainIndex);
}

void CircuitCiphertext::addScalar(double scalar)
{
  recordWithParam<circuit::AddScalarDoubleNode>("CircuitCiphertext::addScalar", scalar, chainIndex);
}

void CircuitCiphertext::multiplyScalar(int scalar)
{
  recordWithParam<circuit::MultiplyScalarIntNode>("CircuitCiphertext::multiplyScalar", static_cast<int32_t>(scalar),
                                                  chainIndex);
}

// Costs one chain index, which the int overload does not: from index 3 this form ends at 2, the
// int form at 3.
void CircuitCiphertext::multiplyScalar(double scalar)
{
  recordWithParam<circuit::MultiplyScalarDoubleNode>("CircuitCiphertext::multiplyScalar", scalar, chainIndex - 1);
}

void CircuitCiphertext::multiplyImaginaryUnit()
{
  recordUnary<circuit::MultiplyImaginaryUnitNode>("CircuitCiphertext::multiplyImaginaryUnit", false);
}

void CircuitCiphertext::nullifyImaginaryPart()
{
  recordUnary<circuit::NullifyImaginaryPartNode>("CircuitCiphertext::nullifyImaginaryPart", true);
}

void CircuitCiphertext::relinearize() { recordUnary<circuit::RelinNode>("CircuitCiphertext::relinearize", false); }

void CircuitCiphertext::rescale() { recordUnary<circuit::RescNode>("CircuitCiphertext::rescale", true); }

void CircuitCiphertext::rescaleRaw() { recordUnary<circuit::RescRawNode>("CircuitCiphertext::rescaleRaw", true); }

void CircuitCiphertext::conjugate() { recordUnary<circuit::ConjNode>("CircuitCiphertext::conjugate", false); }

// The same timer section as conjugate.
void CircuitCiphertext::conjugateRaw() { recordUnary<circuit::ConjRawNode>("CircuitCiphertext::conjugate", false); }

void CircuitCiphertext::negate() { recordUnary<circuit::NegNode>("CircuitCiphertext::negate", false); }

void CircuitCiphertext::rotate(int n)
{
  recordWithParam<circuit::RotateNode>("CircuitCiphertext::rotate", static_cast<int32_t>(n), chainIndex);
}

// The target serves as both the node's parameter and the new chain index. With ci = -1 the
// parameter is -1, but the node is stamped with the index the placeholder keeps.
void CircuitCiphertext::setChainIndex(int ci)
{
  recordWithParam<circuit::SetCINode>("CircuitCiphertext::setChainIndex", static_cast<int32_t>(ci), ci);
}

void CircuitCiphertext::toDevice(DeviceType type, int index)
{
  // The node records the device before the move.
  recordWithParam<circuit::ToDeviceNode>("CircuitCiphertext::toDevice", Device{type, index}, chainIndex);
  deviceType = type;
  deviceId = index;
}

// Sums shifted copies by repeated doubling. With rot 1 and n 8 the steps are 1, 2 and 4, so three
// rotations and three additions make the placeholder stand for the sum of its rotations by 0 to 7.
void CircuitCiphertext::innerSum(int rot, int n, bool reverse)
{
  // A step below 1 would never leave the loop.
  if (rot < 1)
    throw std::invalid_argument("Rotation offsets should be positive.");
  OrvaneTimer timer("CircuitCiphertext::innerSum");
  requireRecorded();
  // The counter is 64 bits wide because doubling a step of 2^30 or more would overflow an int;
  // inside the loop r is below n, so the cast back fits.
  for (int64_t r = rot; r < n; r *= 2) {
    // The copy shares the present id, so its rotation reads the running sum. From id 5, the
    // rotation might become node 6 and the addition node 7 with inputs 5 and 6.
    std::shared_ptr<AbstractCiphertext> copy = doClone();
    const int step = static_cast<int>(r);
    copy->rotate(reverse ? -step : step);
    add(*copy);
  }
}

void CircuitCiphertext::multiplyByChangingScale(double factor)
{
  // Refused before anything changes: the raw values are the values the placeholder was
  // encrypted from, not a computed result.
  OrvaneTimer timer("CircuitCiphertext::multiplyByChangingScale");
  throw std::runtime_error("Not implemented");
}

// ---- Persistence ----

std::streamoff CircuitCiphertext::save(std::ostream& stream) const
{
  OrvaneTimer timer("CircuitCiphertext::save");
  const std::streampos start = stream.tellp();
  // load reads these fields back in the same order and widths, so both methods must change
  // together.
  BinIoUtils::writeComplexVector(stream, rawVals);
  BinIoUtils::writeInt32(stream, chainIndex);
  BinIoUtils::writeInt32(stream, static_cast<int32_t>(deviceType));
  BinIoUtils::writeInt32(stream, deviceId);
  return stream.tellp() - start;
}

std::streamoff CircuitCiphertext::load(std::istream& stream)
{
  OrvaneTimer timer("CircuitCiphertext::load");
  const std::streampos start = stream.tellg();
  std::vector<std::complex<double>> vals = BinIoUtils::readComplexVector(stream, MAX_LOADED_VALUES);
  const int32_t ci = BinIoUtils::readInt32(stream);
  const int32_t type = BinIoUtils::readInt32Checked(stream, DEVICE_CPU, DEVICE_GPU);
  const int32_t index = BinIoUtils::readInt32(stream);
  // Members are assigned after the last read, so a read that throws leaves the placeholder as it
  // was.
  rawVals = std::move(vals);
  chainIndex = ci;
  deviceType = static_cast<DeviceType>(type);
  deviceId = index;
  // Has to precede logInputNode, which records the placeholder under its current id. A reused
  // placeholder gets a new input node this way.
  setNewId();
  context->logInputNode(*this);
  return stream.tellg() - start;
}

} // namespace orvane
