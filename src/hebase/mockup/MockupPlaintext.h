#pragma once

#include "hebase/mockup/TrackingPlaintext.h"

#include <complex>
#include <memory>
#include <vector>

namespace orvane {

class MockupContext;

/// MockupPlaintext is the plaintext of the mockup backend: slot values in the clear
/// (long double complex), a chain index and a scale.
class MockupPlaintext : public TrackingPlaintext
{
public:
  /// An empty plaintext of the context (no values, chain index -1, scale 1).
  explicit MockupPlaintext(const MockupContext& he);
  MockupPlaintext(const MockupPlaintext& src);
  ~MockupPlaintext() override;

  /// Returns a deep copy (not counted).
  std::shared_ptr<AbstractPlaintext> doClone() const override;

  /// Writes chain index, scale, value count and values; returns the bytes written.
  std::streamoff save(std::ostream& stream) const override;
  /// Reads what save writes; the plaintext is unchanged when reading or tracking fails.
  /// @throws std::runtime_error for a truncated stream or more than 100000 values;
  ///         std::out_of_range for a chain index outside 0..top while value tracking is on.
  std::streamoff load(std::istream& stream) override;

  /// Sets the chain index, up or down (no effect without explicit chain indexes).
  /// @throws std::invalid_argument "Given chain index is out of range. ..." outside [0, top].
  void setChainIndex(int chainIndex) override;
  using AbstractPlaintext::setChainIndex;
  /// Returns the stored chain index, or -1 when the context does not expose chain indexes.
  int getChainIndex() const override;
  void setScale(double scale) override { this->scale = scale; }
  double getScale() const override { return scale; }
  int slotCount() const override;
  /// Rotates the slot values left by n (right when negative).
  void rotate(int n) override;

private:
  friend class MockupEncoder;
  friend class MockupCiphertext;

  std::vector<std::complex<long double>> rawVals;
  double scale = 1.0;
  const MockupContext& mockupContext;
};

} // namespace orvane
