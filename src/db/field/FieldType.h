#pragma once

#include <cstdint>

namespace orvane {

/// FieldType says what the tiles of a Field hold; saved as a 32-bit integer.
enum FieldType : int32_t
{
  /// An integer per slot in n-bit two's complement, one tile per bit, the least significant
  /// bit first, each slot of a tile holding that bit as 0 or 1.
  HYBRID_BITWISE = 0,
  /// One tile: a real number per slot.
  NUM = 1,
  /// One tile: the result of a comparison per slot, 1 where it holds and 0 where it does not.
  INDICATORS = 2,
  /// One tile: 1 in the slots that hold table rows, 0 in the padding slots.
  MASK = 3,
};

/// Returns the name of a FieldType value as Python spells it ("HYBRID_BITWISE", ...), or
/// "unknown" for another value.
constexpr const char* fieldTypeName(FieldType type)
{
  switch (type) {
  case HYBRID_BITWISE: return "HYBRID_BITWISE";
  case NUM: return "NUM";
  case INDICATORS: return "INDICATORS";
  case MASK: return "MASK";
  }
  return "unknown";
}

} // namespace orvane
