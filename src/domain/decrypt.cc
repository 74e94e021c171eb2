/*
 * Decodes the key and vector from hex, picks the AES variant by the decoded key length, then runs
 * the source through OpenSSL in OFB mode. Each check returns its own error before the cipher is
 * started.
 */
#include "domain/decrypt.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "util/hex.h"

namespace md::domain {

namespace {

constexpr std::size_t kBlockSize = 16;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

const EVP_CIPHER* OfbCipher(std::size_t key_size) {
  // The size is in decoded bytes: 32 hex digits make 16 bytes and select AES-128, 64 digits select
  // AES-256.
  switch (key_size) {
    case 16:
      return EVP_aes_128_ofb();
    case 24:
      return EVP_aes_192_ofb();
    case 32:
      return EVP_aes_256_ofb();
    default:
      return nullptr;
  }
}

}  // namespace

Result<std::string> DecryptFile(std::string_view key_hex, std::string_view iv_hex,
                                std::string_view source) {
  auto key = HexDecode(key_hex);
  if (!key) return key.error();
  const EVP_CIPHER* cipher = OfbCipher(key->size());
  if (cipher == nullptr) {
    return Error("crypto/aes: invalid key size " + std::to_string(key->size()));
  }
  auto iv = HexDecode(iv_hex);
  if (!iv) return iv.error();
  if (iv->size() != kBlockSize) {
    return Error("cipher.NewOFB: IV length must equal block size");
  }

  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr,
                                 reinterpret_cast<const unsigned char*>(key->data()),
                                 reinterpret_cast<const unsigned char*>(iv->data())) != 1) {
    return Error("crypto/aes: cannot start the cipher");
  }
  // OFB works as a stream cipher without padding, so the output is exactly as long as the input: 5
  // bytes give 5. An empty source skips the loop and returns an empty string.
  std::string out(source.size(), '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  const auto* src = reinterpret_cast<const unsigned char*>(source.data());
  // The cipher takes int lengths: feed large sources in pieces.
  constexpr std::size_t kChunk = std::size_t{1} << 30;
  for (std::size_t done = 0; done < source.size();) {
    // A 2.5 GiB source goes in as 1, 1 and 0.5 GiB; the context carries the keystream position
    // from one piece to the next.
    const std::size_t n = std::min(kChunk, source.size() - done);
    int written = 0;
    if (EVP_DecryptUpdate(ctx.get(), dst + done, &written, src + done, static_cast<int>(n)) != 1 ||
        static_cast<std::size_t>(written) != n) {
      return Error("crypto/aes: decryption failed");
    }
    done += n;
  }
  return out;
}

}  // namespace md::domain
