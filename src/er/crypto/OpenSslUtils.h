#pragma once

// OpenSSL handles and checks shared by the .cpp files of this folder (never included by a header).

#include <memory>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <stdexcept>
#include <string>

namespace orvane::er::ossl {

struct BnFree
{
  void operator()(BIGNUM* b) const { BN_free(b); }
};
/// BnClearFree wipes a secret number before freeing it.
struct BnClearFree
{
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct BnCtxFree
{
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct MontCtxFree
{
  void operator()(BN_MONT_CTX* m) const { BN_MONT_CTX_free(m); }
};
struct EcPointFree
{
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};

using BignumPtr = std::unique_ptr<BIGNUM, BnFree>;
using SecretBignumPtr = std::unique_ptr<BIGNUM, BnClearFree>;
using BnCtxPtr = std::unique_ptr<BN_CTX, BnCtxFree>;
using MontCtxPtr = std::unique_ptr<BN_MONT_CTX, MontCtxFree>;
using EcPointPtr = std::unique_ptr<EC_POINT, EcPointFree>;

/// fail throws std::runtime_error "<what>: OpenSSL call failed" with the library's reason, and
/// empties the calling thread's error queue.
[[noreturn]] inline void fail(const char* what)
{
  std::string msg = std::string(what) + ": OpenSSL call failed";
  const unsigned long err = ERR_peek_last_error();
  if (err != 0) {
    char reason[256];
    ERR_error_string_n(err, reason, sizeof(reason));
    msg += std::string(": ") + reason;
  }
  ERR_clear_error();
  throw std::runtime_error(msg);
}

/// check throws as fail does unless ok is 1 (the success value of the BN_ and EC_POINT_ functions).
inline void check(int ok, const char* what)
{
  if (ok != 1)
    fail(what);
}

/// checkPtr returns p, or throws as fail does when it is null.
template <class T>
T* checkPtr(T* p, const char* what)
{
  if (p == nullptr)
    fail(what);
  return p;
}

/// BnFrame opens a frame of temporaries on a BN_CTX and closes it when destroyed.
class BnFrame
{
public:
  explicit BnFrame(BN_CTX* c) : ctx(c) { BN_CTX_start(ctx); }
  ~BnFrame() { BN_CTX_end(ctx); }
  BnFrame(const BnFrame&) = delete;
  BnFrame& operator=(const BnFrame&) = delete;

  /// Returns a temporary of the frame.
  BIGNUM* get(const char* what) { return checkPtr(BN_CTX_get(ctx), what); }

private:
  BN_CTX* ctx;
};

} // namespace orvane::er::ossl
