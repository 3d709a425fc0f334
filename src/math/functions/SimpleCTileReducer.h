#pragma once

#include "math/functions/CTileReducer.h"

namespace orvane {

/// SimpleCTileReducer folds the pushed tiles from the left: after pushes a, b, c the output
/// holds (a op b) op c. The output is current after every push; flush does nothing.
class SimpleCTileReducer : public CTileReducer
{
public:
  using CTileReducer::CTileReducer;
  ~SimpleCTileReducer() override;

  /// The first tile is copied into the output; later ones are combined into it.
  void push(const CTile& tile) override;

  /// Does nothing: the output is always current (with nothing pushed it is left untouched).
  void flush() override {}
};

} // namespace orvane
