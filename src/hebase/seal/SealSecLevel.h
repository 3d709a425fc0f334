#pragma once

#include "ckks/SecurityTable.h"

#include <optional>

namespace orvane::detail {

/// Returns the engine's security level for a stored level of the SEAL_CKKS context (0, 128,
/// 192 or 256), or nothing for any other value.
inline std::optional<ckks::SecLevel> toSecLevel(int level)
{
  switch (level) {
  case 0: return ckks::SecLevel::NONE;
  case 128: return ckks::SecLevel::TC128;
  case 192: return ckks::SecLevel::TC192;
  case 256: return ckks::SecLevel::TC256;
  default: return std::nullopt;
  }
}

} // namespace orvane::detail
