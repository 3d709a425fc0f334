#pragma once

#include "hebase/mockup/TrackingCiphertext.h"

#include <memory>

namespace orvane {

class EmptyContext;

/// EmptyCiphertext is the data-less ciphertext of the empty backend: a chain index, a
/// device and a mark that it was given a value. Every operation validates and moves the
/// chain index as a leveled scheme would and counts itself, before it changes anything;
/// no value is ever computed.
class EmptyCiphertext : public TrackingCiphertext
{
public:
  /// An empty ciphertext (chain index -1, not initialised).
  explicit EmptyCiphertext(const EmptyContext& he);
  EmptyCiphertext(const EmptyCiphertext& src);
  ~EmptyCiphertext() override;

  /// Returns an equal copy; counts "cCopy" unless the visible chain index is -1.
  std::shared_ptr<AbstractCiphertext> doClone() const override;

  /// Writes the chain index (int32) and the initialised mark (one byte); returns the bytes written.
  std::streamoff save(std::ostream& stream) const override;
  /// Reads what save writes; returns the bytes read.
  std::streamoff load(std::istream& stream) override;

  /// @throws std::invalid_argument "mismatching chain indexes" when the operands' chain
  ///         indexes differ and the context does not manage them (nothing counted).
  void validateCompatibility(const AbstractCiphertext& other) const;
  void validateCompatibility(const AbstractPlaintext& other) const;

  /// The binary Raw forms check the chain indexes and count. The complete forms are
  /// AbstractCiphertext's (no timing sections); the rescaling ones consume one level.
  /// @throws std::invalid_argument "mismatching chain indexes"; the rescaling forms at chain
  ///         index 0: "CTile.rescale needs 1 level, ..." (LevelCheck; nothing counted).
  void addRaw(const AbstractCiphertext& other) override;
  void subRaw(const AbstractCiphertext& other) override;
  void multiplyRaw(const AbstractCiphertext& other) override;
  void addPlainRaw(const AbstractPlaintext& other) override;
  void subPlainRaw(const AbstractPlaintext& other) override;
  void multiplyPlainRaw(const AbstractPlaintext& other) override;
  void squareRaw() override;
  /// Counts "multiplyPlainRaw"; the chain index is unchanged.
  void multiplyScalar(int scalar) override;
  using AbstractCiphertext::multiplyScalar;
  void multiplyImaginaryUnit() override;
  void relinearize() override;
  void rescaleRaw() override;
  /// Does nothing: the scale is always 1.
  void setScale(double scale) override {}
  double getScale() const override { return 1.0; }
  /// Counts "conjugate" (conjugate is the same).
  void conjugateRaw() override;
  void negate() override;
  /// Counts the rotation.
  /// @throws std::runtime_error when counting is on and the rotation steps cannot compose n.
  void rotate(int n) override;
  /// Adds copies rotated by rot1, 2*rot1, ... while below rot2 (negated when reverse).
  /// @throws std::invalid_argument "Rotation offsets should be positive." when rot1 or rot2 < 1.
  void innerSum(int rot1, int rot2, bool reverse) override;
  using AbstractCiphertext::innerSum;
  /// Marks the ciphertext initialised, then lowers its chain index (kept when equal); raises
  /// the context's abort flag at or below the abort chain index.
  /// @throws std::invalid_argument "Given chain index is out of range or higher than current".
  void setChainIndex(int chainIndex) override;
  using AbstractCiphertext::setChainIndex;
  /// Returns the stored chain index, or -1 when the context does not expose chain indexes.
  int getChainIndex() const override;
  int slotCount() const override;
  /// @throws std::runtime_error "Not implemented".
  void multiplyByChangingScale(double factor) override;
  /// Returns true until the ciphertext is first given a chain index.
  bool isEmpty() const override { return !initialized; }

protected:
  /// validateCompatibility.
  void validateOperand(const AbstractCiphertext& other) const override { validateCompatibility(other); }
  void validateOperand(const AbstractPlaintext& other) const override { validateCompatibility(other); }
  /// Refuses a rescale at chain index 0 before anything is counted ("CTile.rescale needs 1
  /// level, but its input is at chain index 0: ...", LevelCheck).
  void validateRescale() const override;

private:
  friend class EmptyEncoder;

  const EmptyContext& emptyContext;
  bool initialized = false;
};

} // namespace orvane
