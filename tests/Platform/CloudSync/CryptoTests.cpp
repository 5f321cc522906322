/*
 * Compares the hash, HMAC, hex and Base64 helpers with fixed expected text. Digests come back as
 * raw bytes and pass through hexEncoded, so a broken hexEncoded fails the digest checks too.
 */
#include <gtest/gtest.h>

#include "Platform/CloudSync/Crypto.h"

using namespace tarnwick::platform;

// Published vectors: FIPS 180-2 (SHA-256), RFC 4231 case 2 (HMAC-SHA256), RFC 1321 (MD5),
// RFC 4648 section 10 (Base64).
TEST(Crypto, DigestsAndEncodingsMatchPublishedVectors) {
  EXPECT_EQ(hexEncoded(sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hexEncoded(sha256("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hexEncoded(hmacSHA256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hexEncoded(md5("")), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(hexEncoded(md5("abc")), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(hexEncoded(sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // The literal is split because the \x7f escape would otherwise take in the "a" as another hex
  // digit; the length 4 keeps the leading zero byte from ending the string.
  EXPECT_EQ(hexDecoded("00ff7f61"), std::string("\x00\xff\x7f" "a", 4));
  // Refused in turn: an odd digit count, a letter past f, capitals, a space.
  for (const char* bad : {"0", "0g", "FF", "0 "}) EXPECT_EQ(hexDecoded(bad), std::nullopt) << bad;
  const std::pair<const char*, const char*> base64[] = {{"", ""},
                                                        {"f", "Zg=="},
                                                        {"fo", "Zm8="},
                                                        {"foo", "Zm9v"},
                                                        {"foob", "Zm9vYg=="},
                                                        {"fooba", "Zm9vYmE="},
                                                        {"foobar", "Zm9vYmFy"}};
  for (auto [plain, encoded] : base64) EXPECT_EQ(base64Encoded(plain), encoded) << plain;
  // A byte above 0x7f must still give two digits.
  EXPECT_EQ(hexEncoded(std::string("\x00\xff\x10", 3)), "00ff10");
}
