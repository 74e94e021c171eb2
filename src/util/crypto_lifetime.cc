#include "util/crypto_lifetime.h"

#include <openssl/crypto.h>

namespace md {

void KeepCryptoStateUntilExit() {
  // Only the first initialisation decides whether the exit handler is registered.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

}  // namespace md
