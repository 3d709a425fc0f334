#pragma once

#include "hebase/AbstractMessage.h"

#include <complex>
#include <memory>
#include <vector>

namespace orvane {

class HeContext;

/// VectorMessage is the message that HeContext::createAbstractMessage returns: a vector
/// of complex slot values, empty when created.
class VectorMessage : public AbstractMessage
{
public:
  /// An empty message bound to the context (shares ownership of it when it is owned
  /// by a shared pointer).
  explicit VectorMessage(const HeContext& he);
  ~VectorMessage() override;

  /// Prints "AbstractMessage", the title and, on a context that supports GPUs, ", current
  /// device=" with the device ("CPU0"); no values. Nothing at VERBOSITY_NONE.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// Replaces the stored values with a copy of vals.
  /// @throws assert_error "vals.size() <= he.slotCount()" for more values than slots.
  void set(const std::vector<std::complex<double>>& vals) override;

  /// Returns the number of stored values.
  int slotCount() const override { return static_cast<int>(values.size()); }

  /// Does nothing.
  void toDevice(DeviceType deviceType, int deviceId) override {}

  /// Returns the stored values.
  const std::vector<std::complex<double>>& getValues() const { return values; }

private:
  const HeContext& he;
  std::shared_ptr<const HeContext> heOwner;
  std::vector<std::complex<double>> values;
};

} // namespace orvane
