#pragma once

#include "hebase/Tile.h"

#include <complex>
#include <memory>
#include <string>
#include <vector>

namespace orvane {

class HeContext;
class AbstractMessage;

/// MTile holds slot values that have not been encoded (a message), so that code that
/// produces values tile by tile can pass them where a tile is expected and have the
/// encoder encode them later. It can be neither saved, loaded nor used in arithmetic:
/// those operations throw std::runtime_error "not implemented".
class MTile : public Tile
{
public:
  /// An empty message tile of the context (slot count 0).
  explicit MTile(const HeContext& he);
  ~MTile() override;

  /// Stores the values in the message.
  /// @throws assert_error when there are more values than the context's slots.
  void set(const std::vector<std::complex<double>>& values);

  /// Returns the number of values stored (0 before set).
  int slotCount() const override;
  /// Does nothing.
  void toDevice(DeviceType deviceType, int deviceId) override;
  /// Returns DEVICE_CPU, 0.
  Device getCurrentDevice() const override;
  std::string getClassNameImpl() const override { return "MTile"; }

  /// Returns the message.
  const AbstractMessage& getMessage() const { return *message; }

  // Refused operations: each throws std::runtime_error "not implemented".
  int getContextId() const override;
  void saveImpl(std::ostream& stream) const override;
  void loadImpl(std::istream& stream) override;
  Tile* cloneRaw() const override;
  std::shared_ptr<Tile> cloneShared() const override;
  int64_t getEstimatedMemoryUsageBytes() const override;
  void reduceChainIndex() override;
  void setChainIndex(int chainIndex) override;
  int getChainIndex() const override;
  void setScale(double scale) override;
  double getScale() const override;
  void addTo(CTile& target) const override;
  void addToRaw(CTile& target) const override;
  void subFrom(CTile& target) const override;
  void subFromRaw(CTile& target) const override;
  void multiplyToRaw(CTile& target) const override;
  void multiplyTo(CTile& target) const override;
  void rotate(int n) override;

private:
  std::shared_ptr<AbstractMessage> message;
};

} // namespace orvane
