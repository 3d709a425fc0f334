/*
 * Turns kernel randomness into filled buffers, single words and seeds; the word and seed forms
 * draw into a stack buffer, decode it and wipe it before returning the value.
 */
#include "ckks/RandomSource.h"

#include "ckks/ByteOrder.h"
#include "ckks/SecureWipe.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <sys/random.h>

namespace orvane::ckks {

void randomBytes(std::span<std::byte> out)
{
  std::size_t done = 0;
  while (done < out.size()) {
    // With flags 0 the call waits until the kernel's pool is initialised. A large request may
    // return fewer bytes, so the next one starts at the first unfilled byte.
    const ssize_t got = getrandom(out.data() + done, out.size() - done, 0);
    if (got < 0) {
      if (errno == EINTR)
        continue;
      throw std::runtime_error(std::string("system random source failed: ") + std::strerror(errno));
    }
    done += static_cast<std::size_t>(got);
  }
}

uint64_t randomUint64()
{
  std::byte bytes[8];
  randomBytes(bytes);
  const uint64_t v = loadLe64(bytes);
  secureWipe(bytes, sizeof(bytes));
  return v;
}

PrngSeed randomSeed()
{
  std::byte bytes[PRNG_SEED_BYTES];
  randomBytes(bytes);
  PrngSeed seed;
  for (std::size_t i = 0; i < seed.size(); ++i)
    seed[i] = loadLe64(bytes + 8 * i);
  secureWipe(bytes, sizeof(bytes));
  return seed;
}

} // namespace orvane::ckks
