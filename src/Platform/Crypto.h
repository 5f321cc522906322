#pragma once

#include <string>
#include <string_view>

namespace tarnwick::platform {

// Digests and encodings from OpenSSL's libcrypto. Byte strings travel as std::string.

// Raw 32-byte SHA-256 digest.
std::string sha256(std::string_view data);
// Raw 32-byte HMAC-SHA256 of `data` under `key`.
std::string hmacSHA256(std::string_view key, std::string_view data);
// Raw 20-byte SHA-1 digest (for formats a peer reads, such as htpasswd's "{SHA}" entries).
std::string sha1(std::string_view data);
// Raw 16-byte MD5 digest (for checksums a peer asks for, never for security).
std::string md5(std::string_view data);

// Lower-case hexadecimal, two digits per byte.
std::string hexEncoded(std::string_view bytes);
// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64Encoded(std::string_view bytes);

}  // namespace tarnwick::platform
