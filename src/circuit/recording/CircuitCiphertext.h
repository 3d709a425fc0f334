#pragma once

#include "hebase/AbstractCiphertext.h"
#include "hebase/utils/DeviceType.h"

#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

namespace orvane {

class CircuitContext;
class CircuitPlaintext;

namespace circuit {
class Node;
} // namespace circuit

/// CircuitCiphertext is the ciphertext placeholder of the recording context: no encrypted data,
/// only the id of the circuit node that produces the value it stands for, that value's chain
/// index and device, and the raw values it was encrypted (or loaded) from.
///
/// Each operation records one node whose inputs are the placeholder's current id (and the
/// operand's), moves the placeholder to a fresh id (the node's), lowers the chain index by one at
/// multiply, multiplyPlain, square, multiplyScalar(double), nullifyImaginaryPart, rescale and
/// rescaleRaw (a result below 0 is not stored), and hands the node to the context. Every check
/// runs before an id is taken, so a refused operation changes neither the placeholder nor the
/// circuit. The raw values are never changed by operations. Scale is not tracked (always 1).
///
/// A placeholder receives its first id from encrypt, load or a bootstrap; until then it has id 0
/// (never a node's) and operations on it, or with it as operand, are refused.
///
/// Threads: one placeholder is used by one thread at a time; placeholders of one context may
/// record concurrently.
///
/// Saved body: the raw values (int32 count, then real and imaginary parts), chain index, device
/// type and device index (int32 each). A loaded ciphertext is recorded as an input ("READ") whose
/// raw values become a parameter of the circuit.
class CircuitCiphertext : public AbstractCiphertext
{
public:
  /// Largest number of raw values that load accepts.
  static constexpr int MAX_LOADED_VALUES = 100000;

  /// A placeholder of the context without id, values or chain index (-1), on (DEVICE_CPU, 0).
  explicit CircuitCiphertext(const CircuitContext& he);
  CircuitCiphertext(const CircuitCiphertext& src);
  ~CircuitCiphertext() override;

  /// The values the placeholder was encrypted or loaded from; operations leave them unchanged.
  std::vector<std::complex<double>> rawVals;
  /// Chain index of the represented value.
  int32_t chainIndex = -1;
  DeviceType deviceType = DEVICE_CPU;
  int32_t deviceId = 0;
  /// Id of the node that produces the represented value; 0 until the first encrypt, load or
  /// bootstrap.
  uint64_t id = 0;
  /// The recording context (the same object as getHeContext()).
  const CircuitContext* context;

  /// Takes a new node id, above the current id and above, into id and returns it: a node's id
  /// stays above the ids of its inputs whichever thread recorded them.
  uint64_t& setNewId(uint64_t above = 0);

  /// Returns a copy standing for the same node (id included).
  std::shared_ptr<AbstractCiphertext> doClone() const override;

  /// Writes the body; returns the bytes written.
  std::streamoff save(std::ostream& stream) const override;
  /// Reads a body, takes a new id and records the placeholder as an input ciphertext ("READ")
  /// with its raw values as a parameter; returns the bytes read. Nothing changes when reading
  /// fails.
  /// @throws the checked reader's error for a negative count or more than MAX_LOADED_VALUES
  ///         values, or a device type other than 0 (CPU) and 1 (GPU); std::runtime_error for a
  ///         stream that ends early.
  std::streamoff load(std::istream& stream) override;

  // Recorded operations. Operand errors: std::bad_cast for an operand of another backend;
  // std::runtime_error "CircuitCiphertext: operation on a ciphertext that was never encrypted,
  // loaded or bootstrapped" when this placeholder or the operand has no id yet;
  // std::invalid_argument "mismatching sizes" for raw value counts that differ; the chain-index
  // mismatch error (validateCompatibility) on a context that does not manage chain indexes.

  void add(const AbstractCiphertext& other) override;
  void addRaw(const AbstractCiphertext& other) override;
  void sub(const AbstractCiphertext& other) override;
  void subRaw(const AbstractCiphertext& other) override;
  void multiply(const AbstractCiphertext& other) override;
  void multiplyRaw(const AbstractCiphertext& other) override;
  void addPlain(const AbstractPlaintext& other) override;
  void addPlainRaw(const AbstractPlaintext& other) override;
  void subPlain(const AbstractPlaintext& other) override;
  void subPlainRaw(const AbstractPlaintext& other) override;
  void multiplyPlain(const AbstractPlaintext& other) override;
  void multiplyPlainRaw(const AbstractPlaintext& other) override;
  void square() override;
  void squareRaw() override;
  void addScalar(int scalar) override;
  void addScalar(double scalar) override;
  // The complex forms of addScalar and multiplyScalar and both multiplyScalarRaw forms are the
  // base's: a plaintext of the scalar, recorded as the plaintext operation they call.
  using AbstractCiphertext::addScalar;
  void multiplyScalar(int scalar) override;
  void multiplyScalar(double scalar) override;
  using AbstractCiphertext::multiplyScalar;
  void multiplyImaginaryUnit() override;
  void nullifyImaginaryPart() override;
  void relinearize() override;
  void rescale() override;
  void rescaleRaw() override;
  /// Does nothing: scale is not tracked.
  void setScale(double scale) override {}
  /// Returns 1.
  double getScale() const override { return 1.0; }
  void conjugate() override;
  void conjugateRaw() override;
  void negate() override;
  void rotate(int n) override;
  /// For r = rot, 2 rot, 4 rot, ... below n: a copy rotated by r (-r when reverse) is added to
  /// this placeholder (a "ROTATE" and an "ADD" node per step); nothing for n <= rot.
  /// @throws std::invalid_argument "Rotation offsets should be positive." for rot below 1
  ///         (nothing is recorded); the operand errors above.
  void innerSum(int rot, int n, bool reverse) override;
  using AbstractCiphertext::innerSum;
  /// Records a "TO_DEVICE" node (its recorded device is the device before the move), then moves
  /// the placeholder.
  void toDevice(DeviceType type, int index) override;
  Device getCurrentDevice() const override { return {deviceType, deviceId}; }
  /// Records a "SET_CI" node with the chain index unchanged; a negative chain index is recorded
  /// but not stored.
  void setChainIndex(int ci) override;
  using AbstractCiphertext::setChainIndex;
  int getChainIndex() const override { return chainIndex; }
  /// Returns the context's slot count.
  int slotCount() const override;
  /// @throws std::runtime_error "Not implemented": nothing is recorded and nothing changes.
  void multiplyByChangingScale(double factor) override;
  /// Returns true when the placeholder holds no raw values.
  bool isEmpty() const override { return rawVals.empty(); }

  /// Checks that other may be an operand of this placeholder.
  /// @throws std::invalid_argument "mismatching sizes" when the raw value counts differ;
  ///         std::invalid_argument "CircuitCiphertext: mismatching chain indexes. This
  ///         ciphertext: <ci>, other ciphertext: <ci>" when the chain indexes differ on a context
  ///         that does not manage chain indexes.
  void validateCompatibility(const CircuitCiphertext& other) const;
  /// The same with a plaintext (", other plaintext: " in the message).
  void validateCompatibility(const CircuitPlaintext& other) const;

private:
  // Refuses a placeholder that has no id yet.
  void requireRecorded() const;
  // Takes a new id above the previous one and above operand; returns the previous one (the new
  // node's first input).
  uint64_t advanceId(uint64_t operand = 0);
  // Stores newChainIndex when it is 0 or more, then gives the node the placeholder's chain index
  // and device.
  void finishNode(circuit::Node& node, int newChainIndex);
  template <class NodeT>
  void recordBinary(const char* section, const AbstractCiphertext& other, bool lowersChainIndex);
  template <class NodeT>
  void recordPlain(const char* section, const AbstractPlaintext& other, bool lowersChainIndex);
  template <class NodeT>
  void recordUnary(const char* section, bool lowersChainIndex);
  template <class NodeT, class Param>
  void recordWithParam(const char* section, const Param& param, int newChainIndex);
};

} // namespace orvane
