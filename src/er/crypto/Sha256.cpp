/*
 * Keeps an OpenSSL digest context ready for input: the constructor initialises it, and finish does
 * so again after taking the result. The static digest functions use a one-shot call and need no
 * object. Both routes share the method fetched by sha256Method.
 */
#include "er/crypto/Sha256.h"

#include <openssl/evp.h>
#include <stdexcept>

namespace orvane::er {

namespace {

[[noreturn]] void throwSha256Error() { throw std::runtime_error("Error calculating sha256"); }

// sha256Method fetches the implementation once: an implicit fetch on every digest would take
// the library's locks each time.
const EVP_MD* sha256Method()
{
  // Static initialisation runs once even when several threads arrive together. A failed fetch is
  // kept as null, so later calls throw as well instead of trying again.
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr)
    throwSha256Error();
  return md;
}

} // namespace

Sha256::Sha256()
{
  const EVP_MD* md = sha256Method();
  ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_DigestInit_ex2(ctx, md, nullptr) != 1) {
    // The destructor does not run when a constructor throws, so the context is freed here;
    // EVP_MD_CTX_free accepts null.
    EVP_MD_CTX_free(ctx);
    throwSha256Error();
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx); }

Sha256& Sha256::update(std::span<const unsigned char> data)
{
  if (EVP_DigestUpdate(ctx, data.data(), data.size()) != 1)
    throwSha256Error();
  return *this;
}

Sha256& Sha256::update(std::string_view data)
{
  return update(std::span(reinterpret_cast<const unsigned char*>(data.data()), data.size()));
}

Hash256 Sha256::finish()
{
  Hash256 res;
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, res.bytes.data(), &len) != 1 || len != res.bytes.size() ||
      EVP_DigestInit_ex2(ctx, sha256Method(), nullptr) != 1)
    throwSha256Error();
  return res;
}

Hash256 Sha256::digest(std::span<const unsigned char> data)
{
  Hash256 res;
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), res.bytes.data(), &len, sha256Method(), nullptr) != 1 ||
      len != res.bytes.size())
    throwSha256Error();
  return res;
}

Hash256 Sha256::digest(std::string_view data)
{
  return digest(std::span(reinterpret_cast<const unsigned char*>(data.data()), data.size()));
}

} // namespace orvane::er
