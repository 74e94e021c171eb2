// The main of every unit test program: the service's own start-up order, then the tests.
#include <gtest/gtest.h>

#include "util/crypto_lifetime.h"

int main(int argc, char** argv) {
  md::KeepCryptoStateUntilExit();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
