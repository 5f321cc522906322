/*
 * Seals and opens values under scrypt-derived keys, expecting no value for a wrong key, wrong
 * context or damaged bytes, then round-trips Base64 and rejects malformed text.
 */
#include <gtest/gtest.h>

#include "Platform/CloudSync/Crypto.h"

using namespace tarnwick::platform;

TEST(Crypto, SealedValuesOpenOnlyWithTheirKeyAndContext) {
  auto key = scryptKey("passphrase", "salt-of-16-bytes");
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(key, scryptKey("passphrase", "salt-of-16-bytes"));
  EXPECT_NE(key, scryptKey("passphrase", "another salt...."));

  auto sealed = aesGCMSeal(key, "secret", "record/config");
  EXPECT_NE(sealed, aesGCMSeal(key, "secret", "record/config"));  // fresh nonce each time
  EXPECT_EQ(aesGCMOpen(key, sealed, "record/config"), "secret");
  EXPECT_FALSE(aesGCMOpen(key, sealed, "other/config"));
  EXPECT_FALSE(aesGCMOpen(scryptKey("other", "salt-of-16-bytes"), sealed, "record/config"));
  auto flipped = sealed;
  // A single changed bit fails GCM authentication, so no altered plaintext comes back.
  flipped[14] ^= 1;
  EXPECT_FALSE(aesGCMOpen(key, flipped, "record/config"));
  // Ten bytes are fewer than a 16-byte GCM tag alone.
  EXPECT_FALSE(aesGCMOpen(key, sealed.substr(0, 10), "record/config"));
}

TEST(Crypto, Base64DecodesWhatItEncodesAndRefusesTheRest) {
  for (std::string bytes : {std::string(), std::string("a"), std::string("ab"), std::string("abc"),
                            std::string("\x00\xff\x10\x80", 4)})
    EXPECT_EQ(base64Decoded(base64Encoded(bytes)), bytes);
  // Unpadded text is refused; the next has a valid length but a character outside the alphabet.
  EXPECT_FALSE(base64Decoded("abc"));
  EXPECT_FALSE(base64Decoded("ab!="));
}
