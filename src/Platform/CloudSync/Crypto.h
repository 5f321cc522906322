#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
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

// The raw digest of a file's bytes ("md5", "sha1" or "sha256"), read in pieces so a large file
// needs little memory; nothing for another algorithm. Throws std::system_error when the file
// can't be read.
std::optional<std::string> fileDigest(const std::filesystem::path& file,
                                      std::string_view algorithm);

// Lower-case hexadecimal, two digits per byte.
std::string hexEncoded(std::string_view bytes);
// The bytes of lower-case hexadecimal text; nothing when the text is not that.
std::optional<std::string> hexDecoded(std::string_view text);
// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64Encoded(std::string_view bytes);
// The bytes of standard Base64 text; nothing when the text is not Base64.
std::optional<std::string> base64Decoded(std::string_view text);

// `count` bytes from the system's cryptographic random source.
std::string randomBytes(std::size_t count);

// A 32-byte key derived from a passphrase with scrypt (N = `cost`, a power of two; r = 8,
// p = 1). Memory grows with N: about 128 MiB at 2^17.
std::string scryptKey(std::string_view passphrase, std::string_view salt,
                      std::uint64_t cost = std::uint64_t(1) << 15);

// AES-256-GCM under a 32-byte key: a fresh 12-byte nonce, then the ciphertext, then the
// 16-byte tag. `associated` is authenticated but not encrypted, so a sealed value cannot be
// moved to another place that names different associated data.
std::string aesGCMSeal(std::string_view key, std::string_view plaintext,
                       std::string_view associated);
// The plaintext, or nothing when the key, the associated data or any byte does not match.
std::optional<std::string> aesGCMOpen(std::string_view key, std::string_view sealed,
                                      std::string_view associated);

}  // namespace tarnwick::platform
