#pragma once

#include "hebase/AbstractPlaintext.h"

#include <memory>

namespace orvane {

class DebugContext;

/// DebugPlaintext holds one plaintext of each of a debug context's two contexts; nothing
/// on it is logged or compared. Values are read from the first plaintext.
class DebugPlaintext : public AbstractPlaintext
{
public:
  /// A pair of the plaintexts p1 (of the first context) and p2 (of the second).
  DebugPlaintext(const DebugContext& he, std::shared_ptr<AbstractPlaintext> p1, std::shared_ptr<AbstractPlaintext> p2);
  ~DebugPlaintext() override;

  /// Returns a pair of clones.
  std::shared_ptr<AbstractPlaintext> doClone() const override;
  /// Writes p1's body, then p2's; returns the bytes written.
  std::streamoff save(std::ostream& stream) const override;
  /// Reads p1's body, then p2's; returns the bytes read.
  std::streamoff load(std::istream& stream) override;

  void setChainIndex(int chainIndex) override;
  using AbstractPlaintext::setChainIndex;
  int getChainIndex() const override;
  void setScale(double scale) override;
  double getScale() const override;
  int slotCount() const override;
  /// Rotates both plaintexts.
  void rotate(int n) override;

  /// Prints p1 and p2, titled "p1: " and "p2: " and the title.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// Returns the plaintext of the first context.
  const std::shared_ptr<AbstractPlaintext>& getP1() const { return p1; }
  /// Returns the plaintext of the second context.
  const std::shared_ptr<AbstractPlaintext>& getP2() const { return p2; }

private:
  const DebugContext& debugContext;
  std::shared_ptr<AbstractPlaintext> p1;
  std::shared_ptr<AbstractPlaintext> p2;
};

} // namespace orvane
