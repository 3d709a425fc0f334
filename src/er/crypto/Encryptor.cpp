/*
 * Carries a digest through both encryptions to a comparable text. encryptHashSideA maps the digest
 * to the curve and multiplies it by this party's scalar, and serializePoint turns the point into
 * hex for exchange. The other party restores it with deserializePoint, multiplies it in
 * encryptPointSideB and serializes it again. The scalar is set once in the constructor and only
 * read afterwards, while OpenSSL scratch space is kept per thread, so the const operations share
 * no mutable state.
 */
#include "er/crypto/Encryptor.h"

#include "er/config/RecordLinkageConfig.h"
#include "er/crypto/OpenSslUtils.h"
#include "er/crypto/Sha256.h"

#include <array>
#include <cctype>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <stdexcept>

namespace orvane::er {

namespace {

constexpr const char* encWhat = "Encryptor";
// Two hex digits stand for one byte, so 130 characters give 65 bytes: one prefix byte, 32 for x
// and 32 for y.
constexpr std::size_t pointBytes = SerializedPoint::SIZE / 2;

// Lower-case digits give -1 like other foreign characters, so a point has one accepted spelling
// and equal points have equal text.
int hexDigitValue(char c)
{
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Empties OpenSSL's error queue first, so that a refused input leaves no stale entry for a later
// failure on this thread. The reason must not be empty, since its first letter is raised to a
// capital.
[[noreturn]] void refusePoint(const std::string& why)
{
  ERR_clear_error();
  throw std::invalid_argument(std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(why[0])))) +
                              why.substr(1));
}

} // namespace

Encryptor::Encryptor(const RecordLinkageConfig& cfg) : config(cfg), map(HASH_TO_CURVE_DST)
{
  if (!config.isFullyInitialized())
    throw std::runtime_error("RecordLinkageConfig is not fully initialized");
  const EC_GROUP* group = config.getEcGroup();
  // The map's constants and the 65-byte point size hold for P-256 only.
  if (EC_GROUP_get_curve_name(group) != NID_X9_62_prime256v1)
    throw std::logic_error("Encryptor: the group is not P-256");

  // k uniform in [1, n - 1]: a draw from [0, n - 2] plus one.
  ossl::BignumPtr bound(ossl::checkPtr(BN_dup(EC_GROUP_get0_order(group)), encWhat));
  // With n = 7 the bound becomes 6, the draw gives 0 to 5 and k ends in 1 to 6. A zero scalar
  // would send every point to infinity.
  ossl::check(BN_sub_word(bound.get(), 1), encWhat);
  ossl::SecretBignumPtr k(ossl::checkPtr(BN_secure_new(), encWhat));
  BN_set_flags(k.get(), BN_FLG_CONSTTIME);
  ossl::check(BN_priv_rand_range(k.get(), bound.get()), encWhat);
  ossl::check(BN_add_word(k.get(), 1), encWhat);
  BN_set_flags(k.get(), BN_FLG_CONSTTIME);
  // Ownership passes to the raw member last: a constructor that throws runs no destructor, so
  // until here the smart pointer must free k.
  privateKey = k.release();
}

Encryptor::~Encryptor() { BN_clear_free(privateKey); }

BN_CTX* Encryptor::getThisThreadBN_CTX()
{
  // A BN_CTX must not be used by two threads at once. If creation fails, the null pointer stays
  // for the thread's life and later calls throw too.
  thread_local ossl::BnCtxPtr ctx(BN_CTX_new());
  return ossl::checkPtr(ctx.get(), encWhat);
}

Hash256 Encryptor::sha256(const std::string& str) { return Sha256::digest(str); }

BIGNUM* Encryptor::hashToBignum(const Hash256& hash)
{
  return ossl::checkPtr(BN_bin2bn(hash.bytes.data(), int(hash.bytes.size()), nullptr), encWhat);
}

EC_POINT* Encryptor::encryptHashSideA(const Hash256& hash) const
{
  const EC_GROUP* group = config.getEcGroup();
  BN_CTX* ctx = getThisThreadBN_CTX();
  ossl::EcPointPtr res(ossl::checkPtr(EC_POINT_new(group), encWhat));
  map.hashToCurve(group, res.get(), hash.bytes, ctx);
  ossl::check(EC_POINT_mul(group, res.get(), nullptr, res.get(), privateKey, ctx), encWhat);
  return res.release();
}

void Encryptor::encryptPointSideB(EC_POINT* point) const
{
  const EC_GROUP* group = config.getEcGroup();
  // With scalars 3 and 5, both orders of encryption end at 15·H.
  ossl::check(EC_POINT_mul(group, point, nullptr, point, privateKey, getThisThreadBN_CTX()), encWhat);
}

void Encryptor::serializePoint(SerializedPoint& out, const EC_POINT* point) const
{
  const EC_GROUP* group = config.getEcGroup();
  BN_CTX* ctx = getThisThreadBN_CTX();
  // Infinity encodes as a single byte and could not fill the fixed-size form.
  if (EC_POINT_is_at_infinity(group, point) == 1)
    throw std::invalid_argument("The point at infinity has no hybrid form");
  std::array<unsigned char, pointBytes> bytes{};
  if (EC_POINT_point2oct(group, point, POINT_CONVERSION_HYBRID, bytes.data(), bytes.size(), ctx) != bytes.size())
    ossl::fail("Encryptor::serializePoint");
  static constexpr char digits[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out.chars[2 * i] = digits[bytes[i] >> 4];
    out.chars[2 * i + 1] = digits[bytes[i] & 0xF];
  }
}

void Encryptor::deserializePoint(EC_POINT* point, const SerializedPoint& in) const
{
  std::array<unsigned char, pointBytes> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int hi = hexDigitValue(in.chars[2 * i]);
    const int lo = hexDigitValue(in.chars[2 * i + 1]);
    if (hi < 0 || lo < 0)
      refusePoint("expected 130 upper-case hexadecimal digits");
    bytes[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  if (bytes[0] != 0x06 && bytes[0] != 0x07)
    refusePoint("a hybrid point begins with 06 or 07");
  // The prefix's low bit repeats the parity of y: 06 for even, 07 for odd.
  if ((bytes[0] & 1) != (bytes[pointBytes - 1] & 1))
    refusePoint("the parity byte does not agree with y");

  // Decoded into a temporary: OpenSSL checks that x and y are below p and that (x, y) is on the curve.
  const EC_GROUP* group = config.getEcGroup();
  BN_CTX* ctx = getThisThreadBN_CTX();
  ossl::EcPointPtr decoded(ossl::checkPtr(EC_POINT_new(group), encWhat));
  if (EC_POINT_oct2point(group, decoded.get(), bytes.data(), bytes.size(), ctx) != 1)
    refusePoint("not a point of the group");
  if (EC_POINT_is_at_infinity(group, decoded.get()) == 1 || EC_POINT_is_on_curve(group, decoded.get(), ctx) != 1)
    refusePoint("not a finite point of the group");
  // Copied only after the checks, so a refusal leaves the caller's point as it was.
  ossl::check(EC_POINT_copy(point, decoded.get()), encWhat);
}

} // namespace orvane::er
