#pragma once

#include <functional>

namespace orvane {

class CTile;

/// CTileReducer combines a stream of ciphertext tiles with one binary operation (normally
/// CTile::add or CTile::multiply) into an output tile owned by the creator. Derived classes
/// choose the order of the combinations: a plain left fold (SimpleCTileReducer), a balanced
/// fold of logarithmic depth (LeveledCTileReducer), or a fold that first combines tiles of
/// equal chain index (CIBasedReducer).
///
/// A reducer serves one reduction on one thread: push every tile, flush once, drop it.
class CTileReducer
{
public:
  /// A member operation of CTile, such as &CTile::multiply.
  using MemberOperation = void (CTile::*)(const CTile&);
  /// A free operation a := a op b.
  using FreeOperation = std::function<void(CTile&, const CTile&)>;

  /// A reducer into output (which must outlive it) through a member operation of CTile.
  CTileReducer(CTile& output, MemberOperation operation);
  /// A reducer into output (which must outlive it) through a free operation.
  CTileReducer(CTile& output, FreeOperation operation);
  virtual ~CTileReducer();
  CTileReducer(const CTileReducer&) = delete;
  CTileReducer& operator=(const CTileReducer&) = delete;

  /// Adds a tile to the reduction.
  virtual void push(const CTile& tile) = 0;

  /// Completes the reduction into the output tile.
  virtual void flush() = 0;

  /// a := a op b, through the free operation when set, else through the member operation.
  void runReduce(CTile& a, const CTile& b) const;

  /// Returns the number of tiles pushed so far.
  int getCount() const { return count; }

protected:
  /// Receives the result; owned by the creator.
  CTile& output;
  /// Number of tiles pushed so far.
  int count = 0;

private:
  MemberOperation memberOperation = nullptr;
  FreeOperation freeOperation;
};

} // namespace orvane
