#pragma once

#include <cstdint>
#include <span>

namespace orvane {

class Saveable;

/// Returns a check over the saved forms of objects, each taken without its last eight bytes (the
/// form's own check value, which would bring a check over whole forms back to one constant), and
/// never 0 (which callers keep for "no digest"). The forms are checked as they are written, a block
/// at a time: a model's coefficients save forms as large as themselves, which a buffer of a whole
/// form would map again while the model runs.
/// @throws std::bad_alloc when memory runs out while saving.
uint64_t digestSavedForms(std::span<const Saveable* const> objects);

} // namespace orvane
