/*
 * Turns random bytes from OpenSSL into version 4 UUID text: each public function draws its bytes
 * in one request, and one formatter sets the fixed bits of each 16-byte slice and prints it.
 */
#include "Platform/Foundation/UUID.h"

#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <stdexcept>

#include "Platform/Foundation/CryptoLibrary.h"

namespace tarnwick::platform {

namespace {

void randomBytes(unsigned char* bytes, std::size_t count) {
  startCryptoLibrary();
  // RAND_bytes reports success with 1; anything else throws, so an unfilled buffer never becomes
  // an identifier.
  if (count > 0 && RAND_bytes(bytes, static_cast<int>(count)) != 1)
    throw std::runtime_error("no random bytes available");
}

std::string formatUUID(unsigned char* bytes) {
  // Sets the version and variant bits in the caller's buffer: byte 6 of 0xAB becomes 0x4B, byte 8
  // of 0xFF becomes 0xBF.
  bytes[6] = (bytes[6] & 0x0F) | 0x40;
  bytes[8] = (bytes[8] & 0x3F) | 0x80;
  // 32 hex digits, 4 hyphens and the terminating zero.
  char text[37];
  std::snprintf(text, sizeof text,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

}  // namespace

std::string makeUUID() {
  std::array<unsigned char, 16> bytes{};
  randomBytes(bytes.data(), bytes.size());
  return formatUUID(bytes.data());
}

std::vector<std::string> makeUUIDs(std::size_t count) {
  std::vector<unsigned char> bytes(count * 16);
  randomBytes(bytes.data(), bytes.size());
  std::vector<std::string> result;
  result.reserve(count);
  for (std::size_t i = 0; i < count; ++i) result.push_back(formatUUID(bytes.data() + i * 16));
  return result;
}

}  // namespace tarnwick::platform
