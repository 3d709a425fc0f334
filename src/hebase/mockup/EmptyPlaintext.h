#pragma once

#include "hebase/mockup/TrackingPlaintext.h"

#include <memory>

namespace orvane {

class EmptyContext;

/// EmptyPlaintext is the data-less plaintext of the empty backend: a chain index and a device.
class EmptyPlaintext : public TrackingPlaintext
{
public:
  /// A plaintext with chain index -1.
  explicit EmptyPlaintext(const EmptyContext& he);
  EmptyPlaintext(const EmptyPlaintext& src);
  ~EmptyPlaintext() override;

  /// Returns an equal copy (not counted).
  std::shared_ptr<AbstractPlaintext> doClone() const override;

  /// Sets the chain index, up or down; raises the context's abort flag at or below the
  /// abort chain index.
  /// @throws std::invalid_argument "Given chain index is out of range" outside [0, top].
  void setChainIndex(int chainIndex) override;
  using AbstractPlaintext::setChainIndex;
  /// Returns the stored chain index, or -1 when the context does not expose chain indexes.
  int getChainIndex() const override;
  /// Does nothing: the scale is always 1.
  void setScale(double scale) override {}
  double getScale() const override { return 1.0; }
  int slotCount() const override;

private:
  const EmptyContext& emptyContext;
};

} // namespace orvane
