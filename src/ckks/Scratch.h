#pragma once

#include "ckks/PolyBuffer.h"

#include <cstddef>
#include <cstdint>

namespace orvane::ckks {

/// Per-thread work buffers of the scheme's kernels. Each slot keeps its memory between calls,
/// so the hot paths allocate nothing once warm; a caller uses a slot only until it returns and
/// never hands it to a callee that uses the same slot. Contents are unspecified on return.
enum class ScratchSlot : std::size_t
{
  KeySwitchCoeff = 0,
  KeySwitchProducts,
  KeySwitchLifted,
  GaloisPermuted,
  RescaleLast,
  RescaleReduced,
  EncryptTernary,
  EncryptComponent,
  EncryptError,
  Count
};

/// Returns this thread's buffer of `slot`, holding at least `words` words: a buffer that grows holds
/// exactly `words` from then on (what the run memory prices), not the vector's doubled growth.
std::uint64_t* scratch(ScratchSlot slot, std::size_t words);

/// Returns the bytes that the work buffers of all threads hold (they keep them until the thread
/// ends).
std::size_t scratchHeldBytes() noexcept;

} // namespace orvane::ckks
