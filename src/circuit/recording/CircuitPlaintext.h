#pragma once

#include "hebase/AbstractPlaintext.h"
#include "hebase/utils/DeviceType.h"

#include <atomic>
#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

namespace orvane {

class CircuitContext;

/// CircuitPlaintext is the plaintext placeholder of the recording context: the slot values it was
/// encoded from, their chain index and device, and the id under which it is recorded. It is
/// recorded lazily, at its first use by a ciphertext operation: as an input node ("SET") with its
/// values, unless it stands for an "ENCODE" node already in the circuit (encodedWithMTile).
///
/// Threads: one plaintext may be read by several threads at once (a plaintext tile multiplied
/// into many ciphertext tiles); only encoding and loading change it.
///
/// Saved body: the value count (uint64), the values (real and imaginary parts as doubles), the
/// chain index (int32) and encodedWithMTile (one byte); the device is not saved.
class CircuitPlaintext : public AbstractPlaintext
{
public:
  /// A placeholder of the context with a new node id, no values and chain index -1.
  explicit CircuitPlaintext(const CircuitContext& he);
  /// Copies every field (id and encodedWithMTile included).
  CircuitPlaintext(const CircuitPlaintext& src);
  ~CircuitPlaintext() override;

  /// The encoded values, one per slot.
  std::vector<std::complex<double>> rawVals;
  /// Chain index the values are encoded at.
  int32_t chainIndex = -1;
  DeviceType deviceType = DEVICE_CPU;
  int32_t deviceId = 0;
  /// Id under which the plaintext is recorded.
  uint64_t id = 0;
  /// The plaintext is produced by an "ENCODE" node already in the circuit and is not recorded
  /// again.
  bool encodedWithMTile = false;
  /// The recording context (the same object as getHeContext()).
  const CircuitContext* context;

  /// Returns a copy standing for the same recorded plaintext.
  std::shared_ptr<AbstractPlaintext> doClone() const override;

  /// Writes the body; returns the bytes written.
  std::streamoff save(std::ostream& stream) const override;
  /// Reads a body and takes a new id (nothing is recorded); returns the bytes read. Nothing
  /// changes when reading fails.
  /// @throws the checked reader's error for more values than the context's slot count;
  ///         std::runtime_error for a stream that ends early.
  std::streamoff load(std::istream& stream) override;

  /// Sets the device; records nothing.
  void toDevice(DeviceType type, int index) override;
  Device getCurrentDevice() const override { return {deviceType, deviceId}; }
  /// Lowers the chain index (nothing when the context has no explicit chain indexes).
  /// @throws std::invalid_argument "Given chain index is out of range or higher than current"
  ///         for a negative chain index, one above the top or above the current one.
  void setChainIndex(int ci) override;
  using AbstractPlaintext::setChainIndex;
  /// Returns chainIndex, or -1 when the context has no explicit chain indexes.
  int getChainIndex() const override;
  /// Does nothing: scale is not tracked.
  void setScale(double scale) override {}
  /// Returns 1.
  double getScale() const override { return 1.0; }
  /// Returns the context's slot count.
  int slotCount() const override;

  /// Gives the plaintext a new id, above the given one: its values stand for a new recorded
  /// plaintext.
  void setNewId(uint64_t above = 0);

  /// Returns whether this object already recorded its input node under its current id (so a
  /// further use need not build its raw values again).
  bool isRecorded() const { return recorded.load(std::memory_order_relaxed); }
  /// Notes that the input node of the current id is recorded (safe from parallel uses).
  void markRecorded() const { recorded.store(true, std::memory_order_relaxed); }

private:
  mutable std::atomic<bool> recorded{false};
};

} // namespace orvane
