/*
 * Turns a byte string into a P-256 point. hashToCurve expands the message to 96 bytes, reduces
 * them to two field elements, maps each to a fraction xn / xd with its y, inverts both
 * denominators together and adds the two points. mapToCurve leaves the choice between its two
 * candidate x values to sqrtRatio. The constants are computed once in the constructor and only
 * read later; scratch numbers come from a BN_CTX through frames. The field helpers expect operands
 * below p, so each step must hand on reduced values.
 */
#include "er/crypto/HashToCurve.h"

#include "er/crypto/OpenSslUtils.h"
#include "er/crypto/Sha256.h"

#include <algorithm>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <stdexcept>

namespace orvane::er {

namespace {

constexpr const char* h2cWhat = "HashToCurve";

// Bytes hashed per field element: ceil((ceil(log2(p)) + 128) / 8) for 128-bit security.
constexpr std::size_t h2cElementBytes = 48;

ossl::BignumPtr h2cHex(const char* hex)
{
  BIGNUM* bn = nullptr;
  // BN_hex2bn allocates the number because bn is null, and returns 0 on failure.
  if (BN_hex2bn(&bn, hex) == 0)
    ossl::fail(h2cWhat);
  return ossl::BignumPtr(bn);
}

ossl::BignumPtr h2cNew() { return ossl::BignumPtr(ossl::checkPtr(BN_new(), h2cWhat)); }

// Field operations modulo the P-256 prime p on reduced operands: products are reduced by the
// prime's special form (BN_nist_mod_256) rather than by division.
void fieldMul(BIGNUM* r, const BIGNUM* a, const BIGNUM* b, const BIGNUM* p, BN_CTX* ctx)
{
  ossl::check(BN_mul(r, a, b, ctx), h2cWhat);
  // Operands below p give a product below p squared, the range this reduction is meant for. The
  // result may overwrite an operand, which the callers use.
  ossl::check(BN_nist_mod_256(r, r, p, ctx), h2cWhat);
}

void fieldSqr(BIGNUM* r, const BIGNUM* a, const BIGNUM* p, BN_CTX* ctx)
{
  ossl::check(BN_sqr(r, a, ctx), h2cWhat);
  ossl::check(BN_nist_mod_256(r, r, p, ctx), h2cWhat);
}

void fieldAdd(BIGNUM* r, const BIGNUM* a, const BIGNUM* b, const BIGNUM* p)
{
  // The quick form subtracts p at most once, so both operands must already lie in [0, p - 1].
  ossl::check(BN_mod_add_quick(r, a, b, p), h2cWhat);
}

} // namespace

// The curve y^2 = x^3 + A x + B over F_p and the constants of the map.
struct HashToCurve::Constants
{
  ossl::BignumPtr p = h2cHex("FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF");
  ossl::BignumPtr a = h2cHex("FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFC"); // -3
  ossl::BignumPtr b = h2cHex("5AC635D8AA3A93E7B3EBBD55769886BC651D06B0CC53B0F63BCE3C3E27D2604B");
  // Stored as p - 10, hence the final F5. Z is not a square modulo p, which is why one of the
  // map's two candidates always has a square root.
  ossl::BignumPtr z = h2cHex("FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFF5"); // -10
  // c1 = (p - 3) / 4 and c2 = sqrt(-Z): p = 3 mod 4, so sqrt(w) = w^((p + 1) / 4).
  ossl::BignumPtr c1 = h2cNew();
  // sqrtRatio multiplies by this when its ratio is not a square. Like c1 and mont, it is empty
  // until the constructor fills it.
  ossl::BignumPtr c2 = h2cNew();
  ossl::MontCtxPtr mont{ossl::checkPtr(BN_MONT_CTX_new(), h2cWhat)};
};

HashToCurve::HashToCurve(std::string_view tag) : dst(tag), consts(std::make_unique<Constants>())
{
  // The tag's length is hashed as one byte, hence the limit of 255.
  if (dst.empty() || dst.size() > 255)
    throw std::invalid_argument("HashToCurve: the domain separation tag must hold 1 to 255 bytes");
  ossl::BnCtxPtr ctx(ossl::checkPtr(BN_CTX_new(), h2cWhat));
  Constants& c = *consts;
  // The Montgomery context must be set for p before the exponentiation below uses it.
  ossl::check(BN_MONT_CTX_set(c.mont.get(), c.p.get(), ctx.get()), h2cWhat);
  // Subtracting 1, then 2, then shifting right by two bits gives (p - 3) / 4; with p = 23 that is
  // 5.
  ossl::check(BN_sub(c.c1.get(), c.p.get(), BN_value_one()), h2cWhat);
  ossl::check(BN_sub_word(c.c1.get(), 2), h2cWhat);
  ossl::check(BN_rshift(c.c1.get(), c.c1.get(), 2), h2cWhat);

  ossl::BignumPtr minusZ = h2cNew();
  ossl::BignumPtr e = h2cNew();
  ossl::BignumPtr check = h2cNew();
  ossl::check(BN_set_word(minusZ.get(), 10), h2cWhat);
  ossl::check(BN_add_word(e.get(), 1), h2cWhat);
  ossl::check(BN_add(e.get(), c.c1.get(), e.get()), h2cWhat); // (p + 1) / 4 = c1 + 1
  // For p = 23 the exponent is 6, and the root of 2 is 2^6 mod 23 = 18, since 18^2 = 324 = 2 mod
  // 23.
  ossl::check(BN_mod_exp_mont(c.c2.get(), minusZ.get(), e.get(), c.p.get(), ctx.get(), c.mont.get()), h2cWhat);
  // The power formula also yields a number for a non-square, so the root is squared and compared
  // before it is relied on.
  ossl::check(BN_mod_sqr(check.get(), c.c2.get(), c.p.get(), ctx.get()), h2cWhat);
  if (BN_cmp(check.get(), minusZ.get()) != 0)
    throw std::logic_error("HashToCurve: -Z is not a square");
}

HashToCurve::~HashToCurve() = default;

std::vector<unsigned char> HashToCurve::expandMessageXmd(std::span<const unsigned char> msg, std::string_view tag,
                                                         std::size_t lenInBytes)
{
  constexpr std::size_t hashBytes = 32;
  constexpr std::size_t blockBytes = 64;
  // Rounds up to whole digests: 96 bytes need 3 blocks, 100 bytes need 4.
  const std::size_t ell = (lenInBytes + hashBytes - 1) / hashBytes;
  // The block index is hashed as one byte, so 255 blocks of 32 bytes, 8160 in all, is the limit.
  if (lenInBytes == 0 || ell > 255)
    throw std::invalid_argument("Output length must be 1 to 8160 bytes");
  if (tag.empty() || tag.size() > 255)
    throw std::invalid_argument("The tag must hold 1 to 255 bytes");
  const unsigned char tagLen = static_cast<unsigned char>(tag.size());
  // Big-endian: a length of 96 is hashed as 00 60.
  const unsigned char lenBytes[2] = {static_cast<unsigned char>(lenInBytes >> 8),
                                     static_cast<unsigned char>(lenInBytes & 0xFF)};
  const unsigned char zeros[blockBytes] = {};

  // b_0 = H(Z_pad || msg || I2OSP(len, 2) || I2OSP(0, 1) || DST_prime).
  Sha256 h;
  const unsigned char zero = 0;
  // The order of these updates defines the output; changing it would move every value to another
  // point. The zeros fill one whole SHA-256 block ahead of the message.
  h.update(std::span(zeros)).update(msg).update(std::span(lenBytes)).update(std::span(&zero, 1));
  h.update(tag).update(std::span(&tagLen, 1));
  const Hash256 b0 = h.finish();

  // b_1 = H(b_0 || I2OSP(1, 1) || DST_prime), b_i = H((b_0 XOR b_(i-1)) || I2OSP(i, 1) || DST_prime).
  std::vector<unsigned char> res;
  res.reserve(ell * hashBytes);
  Hash256 prev{};
  for (std::size_t i = 1; i <= ell; ++i) {
    Hash256 mixed = b0;
    // The first block takes b_0 alone; later ones mix in the previous digest, so each block
    // depends on the one before.
    if (i > 1)
      for (std::size_t j = 0; j < hashBytes; ++j)
        mixed.bytes[j] ^= prev.bytes[j];
    const unsigned char index = static_cast<unsigned char>(i);
    // Reuses h after finish, relying on it to start a fresh digest.
    h.update(std::span(mixed.bytes)).update(std::span(&index, 1)).update(tag).update(std::span(&tagLen, 1));
    prev = h.finish();
    res.insert(res.end(), prev.bytes.begin(), prev.bytes.end());
  }
  // Drops the surplus of the last block: for 100 bytes, 128 are made and 28 cut.
  res.resize(lenInBytes);
  return res;
}

void HashToCurve::hashToFieldNumbers(std::span<const unsigned char> msg, BIGNUM* u0, BIGNUM* u1, BN_CTX* ctx) const
{
  // Bytes 0 to 47 become u0 and bytes 48 to 95 become u1.
  const std::vector<unsigned char> bytes = expandMessageXmd(msg, dst, 2 * h2cElementBytes);
  ossl::BnFrame frame(ctx);
  BIGNUM* t = frame.get(h2cWhat);
  BIGNUM* outs[2] = {u0, u1};
  for (std::size_t i = 0; i < 2; ++i) {
    ossl::checkPtr(BN_bin2bn(bytes.data() + i * h2cElementBytes, int(h2cElementBytes), t), h2cWhat);
    // Reducing 384 bits by a 256-bit prime leaves a bias of only about 2^-128; 32 bytes per
    // element would leave more.
    ossl::check(BN_nnmod(outs[i], t, consts->p.get(), ctx), h2cWhat);
  }
}

std::array<std::array<unsigned char, HashToCurve::FIELD_BYTES>, 2>
HashToCurve::hashToField(std::span<const unsigned char> msg) const
{
  ossl::BnCtxPtr ctx(ossl::checkPtr(BN_CTX_new(), h2cWhat));
  ossl::BnFrame frame(ctx.get());
  BIGNUM* u0 = frame.get(h2cWhat);
  BIGNUM* u1 = frame.get(h2cWhat);
  hashToFieldNumbers(msg, u0, u1, ctx.get());
  std::array<std::array<unsigned char, FIELD_BYTES>, 2> res{};
  // Padding keeps leading zeros, so a small element still fills its 32 bytes.
  if (BN_bn2binpad(u0, res[0].data(), int(FIELD_BYTES)) != int(FIELD_BYTES) ||
      BN_bn2binpad(u1, res[1].data(), int(FIELD_BYTES)) != int(FIELD_BYTES))
    ossl::fail(h2cWhat);
  return res;
}

// sqrtRatio sets y to sqrt(u / v) and returns true when u / v is a square, else sets y to
// sqrt(Z u / v) and returns false (RFC 9380's sqrt_ratio for p = 3 mod 4).
bool HashToCurve::sqrtRatio(BIGNUM* y, const BIGNUM* u, const BIGNUM* v, BN_CTX* ctx) const
{
  const Constants& c = *consts;
  const BIGNUM* p = c.p.get();
  ossl::BnFrame frame(ctx);
  BIGNUM* tv1 = frame.get(h2cWhat);
  BIGNUM* tv2 = frame.get(h2cWhat);
  BIGNUM* tv3 = frame.get(h2cWhat);
  BIGNUM* y1 = frame.get(h2cWhat);
  fieldSqr(tv1, v, p, ctx);        // v^2
  fieldMul(tv2, u, v, p, ctx);     // u v
  fieldMul(tv1, tv1, tv2, p, ctx); // u v^3
  BN_set_flags(tv1, BN_FLG_CONSTTIME);
  ossl::check(BN_mod_exp_mont_consttime(y1, tv1, c.c1.get(), p, ctx, c.mont.get()), h2cWhat);
  fieldMul(y1, y1, tv2, p, ctx); // u v (u v^3)^c1
  fieldSqr(tv3, y1, p, ctx);
  fieldMul(tv3, tv3, v, p, ctx); // y1^2 v
  // For non-zero v, y1^2 v is either u or -u. If it is u, y1 is the root; otherwise multiplying y1
  // by sqrt(-Z) turns -u into Z u, giving the root of Z u / v.
  const bool isSquare = BN_cmp(tv3, u) == 0;
  if (isSquare)
    ossl::checkPtr(BN_copy(y, y1), h2cWhat);
  else
    fieldMul(y, y1, c.c2.get(), p, ctx);
  return isSquare;
}

// mapToCurve computes the simplified SWU image (xn / xd, y) of u (RFC 9380's straight-line form),
// leaving the division to the caller, which inverts both images' denominators at once.
void HashToCurve::mapToCurve(const BIGNUM* u, BIGNUM* xn, BIGNUM* xd, BIGNUM* y, BN_CTX* ctx) const
{
  const Constants& c = *consts;
  const BIGNUM* p = c.p.get();
  ossl::BnFrame frame(ctx);
  BIGNUM* tv1 = frame.get(h2cWhat);
  BIGNUM* tv2 = frame.get(h2cWhat);
  BIGNUM* tv3 = frame.get(h2cWhat);
  BIGNUM* tv5 = frame.get(h2cWhat);
  BIGNUM* tv6 = frame.get(h2cWhat);
  BIGNUM* y1 = frame.get(h2cWhat);

  fieldSqr(tv1, u, p, ctx);
  fieldMul(tv1, c.z.get(), tv1, p, ctx); // Z u^2
  fieldSqr(tv2, tv1, p, ctx);
  fieldAdd(tv2, tv2, tv1, p); // Z^2 u^4 + Z u^2
  fieldAdd(tv3, tv2, BN_value_one(), p);
  fieldMul(tv3, c.b.get(), tv3, p, ctx); // B (tv2 + 1)
  // tv2 is zero for u = 0, among others, and would make the denominator zero. Z takes its place,
  // so xd is never zero and hashToCurve can invert it.
  if (BN_is_zero(tv2))
    ossl::checkPtr(BN_copy(xd, c.z.get()), h2cWhat);
  else
    ossl::check(BN_sub(xd, p, tv2), h2cWhat);
  fieldMul(xd, c.a.get(), xd, p, ctx); // denominator of x1 and x2
  // Builds the numerator of g(x1) without dividing, as (tv3^2 + A xd^2) tv3 + B xd^3. The
  // denominator xd^3 stays in tv6.
  fieldSqr(tv2, tv3, p, ctx);
  fieldSqr(tv6, xd, p, ctx);
  fieldMul(tv5, c.a.get(), tv6, p, ctx);
  fieldAdd(tv2, tv2, tv5, p);
  fieldMul(tv2, tv2, tv3, p, ctx);
  fieldMul(tv6, tv6, xd, p, ctx);
  fieldMul(tv5, c.b.get(), tv6, p, ctx);
  fieldAdd(tv2, tv2, tv5, p); // g(x1) = tv2 / tv6
  const bool isGx1Square = sqrtRatio(y1, tv2, tv6, ctx);
  if (isGx1Square) {
    ossl::checkPtr(BN_copy(xn, tv3), h2cWhat);
    ossl::checkPtr(BN_copy(y, y1), h2cWhat);
  } else {
    // The second candidate is x2 = Z u^2 x1 over the same denominator. Since g(x2) = Z^3 u^6 g(x1)
    // and y1 is now the root of Z g(x1), its y is Z u^3 y1.
    fieldMul(xn, tv1, tv3, p, ctx);
    fieldMul(y, tv1, u, p, ctx);
    fieldMul(y, y, y1, p, ctx);
  }
  // Gives y the parity of u, fixing which of the two roots is taken. As p is odd, p - y flips the
  // parity: with p = 23, 18 becomes 5. Zero is left alone because p - 0 would not be reduced.
  if (BN_is_odd(u) != BN_is_odd(y) && !BN_is_zero(y))
    ossl::check(BN_sub(y, p, y), h2cWhat);
}

void HashToCurve::hashToCurve(const EC_GROUP* group, EC_POINT* out, std::span<const unsigned char> msg,
                              BN_CTX* ctx) const
{
  ossl::BnFrame frame(ctx);
  BIGNUM* u0 = frame.get(h2cWhat);
  BIGNUM* u1 = frame.get(h2cWhat);
  BIGNUM* xn0 = frame.get(h2cWhat);
  BIGNUM* xd0 = frame.get(h2cWhat);
  BIGNUM* y0 = frame.get(h2cWhat);
  BIGNUM* xn1 = frame.get(h2cWhat);
  BIGNUM* xd1 = frame.get(h2cWhat);
  BIGNUM* y1 = frame.get(h2cWhat);
  BIGNUM* inv = frame.get(h2cWhat);
  hashToFieldNumbers(msg, u0, u1, ctx);
  mapToCurve(u0, xn0, xd0, y0, ctx);
  mapToCurve(u1, xn1, xd1, y1, ctx);

  // One inversion for both denominators: 1 / xd0 = xd1 / (xd0 xd1) and 1 / xd1 = xd0 / (xd0 xd1).
  const BIGNUM* p = consts->p.get();
  fieldMul(inv, xd0, xd1, p, ctx);
  // The inverse exists because mapToCurve never gives a zero denominator. With denominators 2 and
  // 3, inv is 1/6, and 1/2 is then 3 · 1/6.
  ossl::checkPtr(BN_mod_inverse(inv, inv, p, ctx), h2cWhat);
  fieldMul(xn0, xn0, xd1, p, ctx);
  fieldMul(xn0, xn0, inv, p, ctx);
  fieldMul(xn1, xn1, xd0, p, ctx);
  fieldMul(xn1, xn1, inv, p, ctx);

  ossl::EcPointPtr q1(ossl::checkPtr(EC_POINT_new(group), h2cWhat));
  // Writes to out from here on, so a failure in a later step leaves it changed. Setting affine
  // coordinates also makes OpenSSL check that the point is on the curve.
  ossl::check(EC_POINT_set_affine_coordinates(group, out, xn0, y0, ctx), h2cWhat);
  ossl::check(EC_POINT_set_affine_coordinates(group, q1.get(), xn1, y1, ctx), h2cWhat);
  // The general addition also copes with two equal points. With cofactor 1 the sum needs no
  // further step to lie in the group.
  ossl::check(EC_POINT_add(group, out, out, q1.get(), ctx), h2cWhat);
}

} // namespace orvane::er
