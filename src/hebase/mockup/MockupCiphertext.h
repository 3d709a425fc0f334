#pragma once

#include "hebase/mockup/TrackingCiphertext.h"

#include <complex>
#include <memory>
#include <vector>

namespace orvane {

class MockupContext;
class MockupPlaintext;

/// MockupCiphertext simulates a leveled CKKS ciphertext without cryptography: it holds
/// its slot values in the clear (long double complex), a chain index and a scale, and
/// applies every operation directly to the values while the chain index follows a real
/// leveled scheme (a rescale consumes one level). Every operation is counted into the
/// context's run statistics and every value change reported to its value tracking.
///
/// Operations validate before they change anything: an operand of another backend, a
/// device, size or chain-index mismatch, or a rescale below chain index 0 leaves the
/// ciphertext unchanged.
class MockupCiphertext : public TrackingCiphertext
{
public:
  /// An empty ciphertext of the context (no values, chain index -1, scale 1).
  explicit MockupCiphertext(const MockupContext& he);
  MockupCiphertext(const MockupCiphertext& src);
  ~MockupCiphertext() override;

  /// Returns a deep copy; counts "cCopy" unless the visible chain index is -1.
  std::shared_ptr<AbstractCiphertext> doClone() const override;

  /// Writes chain index, scale, value count and values; returns the bytes written.
  std::streamoff save(std::ostream& stream) const override;
  /// Reads what save writes; the ciphertext is unchanged when reading or tracking fails.
  /// @throws std::runtime_error for a truncated stream or more than 100000 values;
  ///         std::out_of_range for a chain index outside 0..top while value tracking is on.
  std::streamoff load(std::istream& stream) override;

  /// The Raw forms; the complete forms are AbstractCiphertext's, under the sections
  /// "MockupCiphertext::add" etc. (the products validate the operand and the rescale first).
  /// @throws std::bad_cast for another backend's operand; std::runtime_error "Operands are not
  ///         in the same device (CPU / GPU)."; std::invalid_argument for mismatching sizes or
  ///         chain indexes, and (for the rescaling forms) at chain index 0.
  void addRaw(const AbstractCiphertext& other) override;
  void subRaw(const AbstractCiphertext& other) override;
  void multiplyRaw(const AbstractCiphertext& other) override;
  void addPlainRaw(const AbstractPlaintext& other) override;
  void subPlainRaw(const AbstractPlaintext& other) override;
  void multiplyPlainRaw(const AbstractPlaintext& other) override;
  void squareRaw() override;
  /// Multiplies every value by the integer (no level consumed).
  void multiplyScalar(int scalar) override;
  using AbstractCiphertext::multiplyScalar;
  void multiplyImaginaryUnit() override;
  void relinearize() override;
  /// Consumes one level (rescale is the same).
  /// @throws std::invalid_argument at chain index 0 (nothing changed, nothing counted).
  void rescaleRaw() override;
  void setScale(double scale) override { this->scale = scale; }
  double getScale() const override { return scale; }
  void conjugateRaw() override;
  void negate() override;
  /// Rotates left by n (right for negative n), cyclically; |n| is reduced modulo the slot count.
  /// @throws std::runtime_error when counting is on and the rotation steps cannot compose n.
  void rotate(int n) override;
  /// Adds copies rotated by rot1, 2*rot1, ... while below rot2 (negated when reverse).
  /// @throws std::invalid_argument "Rotation offsets should be positive." when rot1 or rot2 < 1.
  void innerSum(int rot1, int rot2, bool reverse) override;
  using AbstractCiphertext::innerSum;
  /// Lowers the chain index (no effect without explicit chain indexes).
  /// @throws std::invalid_argument "Given chain index is out of range or higher than current. ..."
  void setChainIndex(int chainIndex) override;
  using AbstractCiphertext::setChainIndex;
  /// Returns the stored chain index, or -1 when the context does not expose chain indexes.
  int getChainIndex() const override;
  int slotCount() const override;
  /// Multiplies every value by factor; the scale is left unchanged.
  void multiplyByChangingScale(double factor) override;
  bool isEmpty() const override { return vals.empty(); }

protected:
  const CompleteFormSections& completeFormSections() const override;
  /// The same-device check, then the compatibility check.
  void validateOperand(const AbstractCiphertext& other) const override;
  /// The compatibility check.
  void validateOperand(const AbstractPlaintext& other) const override;
  /// Refuses a rescale at chain index 0 before anything changes ("CTile::rescale needs 1 level,
  /// but its input is at chain index 0: ...", LevelCheck).
  void validateRescale() const override;

private:
  friend class MockupEncoder;
  friend class MockupContext;

  std::vector<std::complex<long double>> vals;
  double scale = 1.0;
  const MockupContext& mockupContext;

  void validateSameDevice(const AbstractCiphertext& other) const;
  void validateSameDevice(const AbstractPlaintext& other) const;
  void validateCompatibility(const MockupCiphertext& other) const;
  void validateCompatibility(const MockupPlaintext& other) const;
  /// Reports the values at the visible chain index to the context's value tracking.
  void trackValues() const;
};

} // namespace orvane
