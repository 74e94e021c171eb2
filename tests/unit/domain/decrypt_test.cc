/*
 * Checks DecryptFile, which takes a hex key, a hex initialization vector and raw bytes, and
 * applies AES in output feedback mode. Known answers cover the three key sizes, and further tests
 * cover empty data, malformed keys or vectors, and a wrong key. The cipher combines the data with
 * a key stream by XOR, so the same function also encrypts, and the tests use it in both
 * directions.
 */
#include "domain/decrypt.h"

#include <gtest/gtest.h>

#include "util/hex.h"

namespace md::domain {
namespace {

// 32 hex digits, which is 16 bytes: one AES block, the only length accepted for the vector.
constexpr std::string_view kIv = "000102030405060708090a0b0c0d0e0f";
// 32 bytes, or two blocks, so the second half is right only if the feedback from the first block
// is carried on.
constexpr std::string_view kPlain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51";

// Published AES-OFB examples, one per key size.
TEST(DecryptTest, KnownAnswersForEveryKeySize) {
  struct Case {
    std::string_view key;
    std::string_view cipher;
  };
  // The third key is written in upper case, so the table also shows that hex digits of either case
  // are accepted.
  for (const Case& c : {
           Case{"2b7e151628aed2a6abf7158809cf4f3c",
                "3b3fd92eb72dad20333449f8e83cfb4a7789508d16918f03f53c52dac54ed825"},
           Case{"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
                "cdc80d6fddf18cab34c25909c99a4174fcc28b8d4c63837c09e81700c1100401"},
           Case{"603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4",
                "dc7e84bfda79164b7ecd8486985d38604febdc6740d20b3ac88f6ad82a4fb08d"},
       }) {
    const std::string cipher = *HexDecode(c.cipher);
    auto plain = DecryptFile(c.key, kIv, cipher);
    ASSERT_TRUE(plain) << plain.error().Text();
    EXPECT_EQ(HexEncode(*plain), kPlain) << c.key;

    // Output feedback is symmetric; lengths that are not whole blocks keep their length.
    const std::string odd = cipher.substr(0, 21);
    auto part = DecryptFile(c.key, kIv, odd);
    ASSERT_TRUE(part);
    EXPECT_EQ(HexEncode(*part), kPlain.substr(0, 42));
    EXPECT_EQ(*DecryptFile(c.key, kIv, *part), odd);
  }
}

TEST(DecryptTest, EmptySourceGivesEmptyResult) {
  auto out = DecryptFile("2b7e151628aed2a6abf7158809cf4f3c", kIv, "");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "");
}

TEST(DecryptTest, BadKeyOrVectorIsAnError) {
  struct Case {
    std::string_view key;
    std::string_view iv;
    std::string_view error;
  };
  constexpr std::string_view kKey = "2b7e151628aed2a6abf7158809cf4f3c";
  // Valid keys decode to 16, 24 or 32 bytes. The reported size counts decoded bytes and not
  // digits: 30 digits give "invalid key size 15". Hex errors come before size errors, so "2b7e1"
  // is reported for its odd length.
  for (const Case& c : {
           Case{"2b7e151628aed2a6abf7158809cf4f", kIv, "crypto/aes: invalid key size 15"},
           Case{"", kIv, "crypto/aes: invalid key size 0"},
           Case{"2b7e151628aed2a6abf7158809cf4f3c00", kIv, "crypto/aes: invalid key size 17"},
           Case{"zz7e151628aed2a6abf7158809cf4f3c", kIv, "encoding/hex: invalid byte: U+007A 'z'"},
           Case{"2b7e1", kIv, "encoding/hex: odd length hex string"},
           // The key is checked before the vector.
           Case{"2b7e", "xx", "crypto/aes: invalid key size 2"},
           Case{kKey, "0g", "encoding/hex: invalid byte: U+0067 'g'"},
           Case{kKey, "000102030405060708090a0b0c0d0e",
                "cipher.NewOFB: IV length must equal block size"},
           Case{kKey, "", "cipher.NewOFB: IV length must equal block size"},
           Case{kKey, "000102030405060708090a0b0c0d0e0f10",
                "cipher.NewOFB: IV length must equal block size"},
       }) {
    auto out = DecryptFile(c.key, c.iv, "data");
    ASSERT_FALSE(out) << c.key << " / " << c.iv;
    EXPECT_EQ(out.error().Text(), c.error);
  }
}

TEST(DecryptTest, WrongKeyYieldsOtherBytesNotAnError) {
  const std::string doc = R"({"data":[]})";
  // Decrypting plain text produces the encrypted form, so no separate encryption helper is needed.
  auto stored = DecryptFile("2b7e151628aed2a6abf7158809cf4f3c", kIv, doc);
  ASSERT_TRUE(stored);
  EXPECT_NE(*stored, doc);
  // Only the last digit of the key differs. The mode has no integrity check, so success does not
  // prove that the key was right; a caller can tell only from the content.
  auto wrong = DecryptFile("2b7e151628aed2a6abf7158809cf4f3d", kIv, *stored);
  ASSERT_TRUE(wrong);
  EXPECT_NE(*wrong, doc);
  EXPECT_EQ(*DecryptFile("2b7e151628aed2a6abf7158809cf4f3c", kIv, *stored), doc);
}

}  // namespace
}  // namespace md::domain
