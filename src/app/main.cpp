// Entry point: see app/entry.h.
#include "app/entry.h"
#include "util/crypto_lifetime.h"

int main(int argc, char** argv) {
  md::KeepCryptoStateUntilExit();
  return md::app::Main(argc, argv);
}
