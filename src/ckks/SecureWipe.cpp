/*
 * Zeroes memory with explicit_bzero, because a plain memset could be optimised away.
 */
#include "ckks/SecureWipe.h"

#include <string.h>

namespace orvane::ckks {

void secureWipe(void* data, std::size_t size) noexcept
{
  if (data != nullptr && size != 0)
    explicit_bzero(data, size);
}

} // namespace orvane::ckks
