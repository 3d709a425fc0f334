// Plain AES encryption through OpenSSL libcrypto (EVP), and the translation of its errors.
#include "math/aes/AesUtils.h"

#include "hebase/utils/AssertError.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <stdexcept>
#include <string>

namespace orvane {

namespace {

// Lets the unique_ptr release the context on every way out of encryptUnderPlainAes, including the
// exceptions thrown by handleErrors and always_assert.
struct EvpCipherCtxFree
{
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};

// Owns a cipher context; freeing it also clears the key schedule it holds.
using EvpCipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, EvpCipherCtxFree>;

// The libcrypto cipher of a key length (16, 24 or 32 bytes, checked before) and a mode.
const EVP_CIPHER* aesCipherOf(std::size_t keyBytes, AesModeOfOperation mode)
{
  // 16 bytes give 128 and 24 give 192; whatever else arrives falls into the 256-bit arm below, so
  // requireSupportedKey must have run first.
  const int bits = static_cast<int>(keyBytes * AesUtils::numBitsInByte);
  switch (mode) {
  case AES_ECB: return bits == 128 ? EVP_aes_128_ecb() : bits == 192 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
  case AES_CTR: return bits == 128 ? EVP_aes_128_ctr() : bits == 192 ? EVP_aes_192_ctr() : EVP_aes_256_ctr();
  case AES_GCM: return bits == 128 ? EVP_aes_128_gcm() : bits == 192 ? EVP_aes_192_gcm() : EVP_aes_256_gcm();
  }
  throw std::invalid_argument("Unknown mode of operation " + std::to_string(static_cast<unsigned>(mode)));
}

} // namespace

std::pair<std::vector<std::vector<uint8_t>>, std::vector<uint8_t>>
AesUtils::encryptUnderPlainAes(const std::vector<uint8_t>& key, const std::vector<std::vector<uint8_t>>& plainMsg,
                               AesModeOfOperation mode, const std::vector<uint8_t>& iv)
{
  // Checked before the blocks and the IV, so a bad key length is reported as such even when those
  // are wrong too.
  requireSupportedKey(key);
  for (const auto& block : plainMsg)
    always_assert(block.size() == numBytesInAesBlock);
  always_assert(mode == AES_ECB || iv.size() == numBytesInAesBlock);
  const EVP_CIPHER* cipher = aesCipherOf(key.size(), mode);

  const EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx)
    handleErrors();
  // CTR consumes all 16 bytes of iv, while GCM keeps its default IV length of 12 and never reads
  // the last four. ECB gets a null pointer because iv may then have any length, even none.
  if (EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(), mode == AES_ECB ? nullptr : iv.data()) != 1)
    handleErrors();
  // One output block per input block.
  if (mode == AES_ECB && EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
    handleErrors();

  std::vector<std::vector<uint8_t>> ciphertext(plainMsg.size(), std::vector<uint8_t>(numBytesInAesBlock));
  std::size_t ciphertextLen = 0;
  for (std::size_t b = 0; b < plainMsg.size(); ++b) {
    int outLen = 0;
    // The context carries the running counter and, in GCM, the authentication state from call to
    // call, so the blocks must be fed in index order.
    if (EVP_EncryptUpdate(ctx.get(), ciphertext[b].data(), &outLen, plainMsg[b].data(),
                          static_cast<int>(numBytesInAesBlock)) != 1)
      handleErrors();
    const std::size_t tmpLen = static_cast<std::size_t>(outLen);
    always_assert(tmpLen == numBytesInAesBlock);
    ciphertextLen += tmpLen;
  }
  always_assert(ciphertextLen == numBytesInAesBlock * plainMsg.size());
  // Adds no bytes in these modes (no padding); a block of room all the same.
  uint8_t finalBytes[numBytesInAesBlock] = {};
  int finalLen = 0;
  // Has to come before the tag is requested: GCM completes its tag only in this call.
  if (EVP_EncryptFinal_ex(ctx.get(), finalBytes, &finalLen) != 1)
    handleErrors();

  std::vector<uint8_t> tag(numBytesInAesBlock, 0);
  if (mode == AES_GCM &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(numBytesInAesBlock), tag.data()) != 1)
    handleErrors();
  return {std::move(ciphertext), std::move(tag)};
}

void AesUtils::handleErrors()
{
  std::string text;
  const char* data = nullptr;
  int flags = 0;
  // Each call removes the oldest entry and returns 0 once the queue is empty, which ends the loop.
  // Two errors, the first with extra data, read "first (data); second".
  while (const unsigned long code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof(buf));
    text += text.empty() ? "" : "; ";
    text += buf;
    // The extra data is printable text only when ERR_TXT_STRING is set, so the flag is tested
    // before the pointer is read as a string.
    if ((flags & ERR_TXT_STRING) != 0 && data != nullptr && *data != '\0')
      text += std::string(" (") + data + ")";
  }
  throw std::runtime_error("libcrypto failed: " + (text.empty() ? std::string("no error on the queue") : text));
}

} // namespace orvane
