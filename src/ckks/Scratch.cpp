#include "ckks/Scratch.h"

#include <array>

namespace orvane::ckks {

std::uint64_t* scratch(ScratchSlot slot, std::size_t words)
{
  thread_local std::array<PolyBuffer, static_cast<std::size_t>(ScratchSlot::Count)> buffers;
  PolyBuffer& buffer = buffers[static_cast<std::size_t>(slot)];
  if (buffer.size() < words) {
    buffer.resize(words);
  }
  return buffer.data();
}

} // namespace orvane::ckks
