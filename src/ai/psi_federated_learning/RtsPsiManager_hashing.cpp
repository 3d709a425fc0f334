// The keyed draws of the client party: the UID hash, the permutation of a hash table, the
// one-time pads, the run tag, and the writing of a UID's bits into a table row. Every party
// reproduces them exactly from the shared secret, so none of them may change.
#include "ai/psi_federated_learning/RtsPsiManager.h"

#include "ckks/Blake2b.h"
#include "ckks/ByteOrder.h"
#include "ckks/SecureWipe.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/PseudoRandomGenerator.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane {

namespace {

// PSI_RUN_TAG_LABEL is what the run tag hashes under the key of the clients' secret.
constexpr std::string_view PSI_RUN_TAG_LABEL = "orvane psi run tag, version 1";

} // namespace

uint64_t RtsPsiManager::runTagOf(const std::vector<uint64_t>& clientsSecret)
{
  if (clientsSecret.size() != REQUIRED_SECRET_WORDS)
    throw std::invalid_argument("RtsPsiManager: clients_secret should be comprised of two 64 bit integers: it holds " +
                                std::to_string(clientsSecret.size()) +
                                (clientsSecret.size() == 1 ? " value" : " values") +
                                "; give the clients' shared secret as two unsigned 64-bit integers");
  // A keyed hash of a fixed label: one-way in the key, so the tag reveals nothing of the secret.
  std::array<std::byte, 8 * REQUIRED_SECRET_WORDS> key{};
  for (std::size_t w = 0; w < REQUIRED_SECRET_WORDS; ++w)
    ckks::storeLe64(key.data() + 8 * w, clientsSecret[w]);
  std::array<std::byte, 8> digest{};
  ckks::Blake2b::hash(digest, std::as_bytes(std::span(PSI_RUN_TAG_LABEL.data(), PSI_RUN_TAG_LABEL.size())), key);
  // The key's copy is wiped: it is the secret.
  ckks::secureWipe(key.data(), key.size());
  return ckks::loadLe64(digest.data());
}

uint64_t RtsPsiManager::hash(uint64_t uid, uint32_t index, uint64_t size)
{
  if (size == 0 || size > (uint64_t(1) << 32))
    throw std::invalid_argument("RtsPsiManager.hash: size must lie in [1, 2^32]");
  if (size == 1)
    return 0;
  std::seed_seq seq{static_cast<uint32_t>(uid), static_cast<uint32_t>(uid >> 31), static_cast<uint32_t>(uid >> 62),
                    index};
  std::mt19937 gen(seq);
  // Rejection sampling over the low w bits, w the bit width of size - 1.
  const int w = std::bit_width(size - 1);
  const uint64_t mask = w >= 32 ? 0xFFFFFFFFULL : (uint64_t(1) << w) - 1;
  for (;;) {
    const uint64_t v = static_cast<uint64_t>(gen()) & mask;
    if (v < size)
      return v;
  }
}

void RtsPsiManager::generateRandomPerm(std::vector<uint64_t>& res, uint64_t n, uint8_t site) const
{
  PseudoRandomGenerator prg({clientsSecret[0], clientsSecret[1], clientsSecret[0], clientsSecret[1], site, site});
  std::vector<uint64_t> p(n);
  for (uint64_t i = 0; i < n; ++i)
    p[i] = i;
  // Sattolo's algorithm: j is drawn from [0, k), never k itself, so the result is one cycle.
  for (uint64_t k = n > 0 ? n - 1 : 0; k >= 1; --k) {
    const int bits = k == 1 ? 0 : std::bit_width(k - 1); // ceil(log2 k)
    const int bytes = (bits + 7) / 8;
    uint64_t j = 0;
    if (bits > 0) {
      const uint64_t mask = bits >= 64 ? ~uint64_t(0) : (uint64_t(1) << bits) - 1;
      do {
        uint8_t buf[8] = {};
        prg.generate(buf, bytes);
        uint64_t v = 0;
        for (int b = bytes - 1; b >= 0; --b)
          v = (v << 8) | buf[b];
        j = v & mask;
      } while (j >= k);
    }
    std::swap(p[k], p[j]);
  }
  res = std::move(p);
}

void RtsPsiManager::generateOtp(DoubleTensor& tensor, uint8_t site, uint64_t purpose,
                                std::optional<uint8_t> targetSiteId) const
{
  std::vector<uint64_t> seed{clientsSecret[0], clientsSecret[1], site, purpose};
  if (targetSiteId)
    seed.push_back(*targetSiteId);
  PseudoRandomGenerator prg(seed);
  const std::size_t s = static_cast<std::size_t>(tensor.size());
  std::vector<uint8_t> bytes(s / 8 + 1);
  prg.generate(bytes.data(), bytes.size());
  std::vector<double> vals(s);
  for (std::size_t i = 0; i < s; ++i)
    vals[i] = (bytes[i / 8] >> (i % 8)) & 1U;
  tensor.init(vals, true);
}

void RtsPsiManager::uidToBin(DoubleTensor& dest, int64_t idx, uint64_t uid) const
{
  always_assert(dest.getDimSize(1) == uidBits);
  always_assert(idx < dest.getDimSize(0));
  always_assert(uidBits == 64 || uid < (1ULL << uidBits));
  for (int j = 0; j < uidBits; ++j)
    dest.at(static_cast<int>(idx), j) = static_cast<double>((uid >> j) & 1U);
}

} // namespace orvane
