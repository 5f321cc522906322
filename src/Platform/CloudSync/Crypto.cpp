#include "Platform/CloudSync/Crypto.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "Platform/Foundation/CryptoLibrary.h"

namespace tarnwick::platform {

namespace {

std::string digest(const EVP_MD* algorithm, std::string_view data) {
  startCryptoLibrary();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), out, &length, algorithm, nullptr) != 1)
    throw std::runtime_error("digest failed");
  return std::string(reinterpret_cast<char*>(out), length);
}

}  // namespace

std::string sha256(std::string_view data) {
  return digest(EVP_sha256(), data);
}

std::string sha1(std::string_view data) {
  return digest(EVP_sha1(), data);
}

std::string md5(std::string_view data) {
  return digest(EVP_md5(), data);
}

std::optional<std::string> fileDigest(const std::filesystem::path& file,
                                      std::string_view algorithm) {
  const EVP_MD* kind = algorithm == "md5"      ? EVP_md5()
                       : algorithm == "sha1"   ? EVP_sha1()
                       : algorithm == "sha256" ? EVP_sha256()
                                               : nullptr;
  if (!kind) return std::nullopt;
  startCryptoLibrary();
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::system_category(), "A file can’t be read");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
  bool ok = context && EVP_DigestInit_ex(context.get(), kind, nullptr) == 1;
  std::vector<char> buffer(1 << 20);
  int error = 0;
  while (ok) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n <= 0) break;
    ok = EVP_DigestUpdate(context.get(), buffer.data(), static_cast<size_t>(n)) == 1;
  }
  ::close(fd);
  if (error != 0) throw std::system_error(error, std::system_category(), "A file can’t be read");
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!ok || EVP_DigestFinal_ex(context.get(), out, &length) != 1)
    throw std::runtime_error("digest failed");
  return std::string(reinterpret_cast<char*>(out), length);
}

std::string hmacSHA256(std::string_view key, std::string_view data) {
  startCryptoLibrary();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &length))
    throw std::runtime_error("HMAC failed");
  return std::string(reinterpret_cast<char*>(out), length);
}

std::string hexEncoded(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) {
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 0x0f]);
  }
  return text;
}

std::optional<std::string> hexDecoded(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string bytes;
  bytes.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int high = digit(text[i]), low = digit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<char>(high * 16 + low));
  }
  return bytes;
}

std::string base64Encoded(std::string_view bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3), '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  text.resize(static_cast<size_t>(written));
  return text;
}

std::optional<std::string> base64Decoded(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string bytes(3 * (text.size() / 4), '\0');
  int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (written < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes.
  size_t length = static_cast<size_t>(written);
  if (!text.empty() && text.back() == '=') --length;
  if (text.size() > 1 && text[text.size() - 2] == '=') --length;
  bytes.resize(length);
  return bytes;
}

std::string randomBytes(std::size_t count) {
  startCryptoLibrary();
  std::string bytes(count, '\0');
  if (count > 0 &&
      RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1)
    throw std::runtime_error("no random bytes");
  return bytes;
}

std::string scryptKey(std::string_view passphrase, std::string_view salt, std::uint64_t cost) {
  startCryptoLibrary();
  std::string key(32, '\0');
  constexpr std::uint64_t r = 8, p = 1;
  // What OpenSSL's scrypt needs (its working blocks and table), with room to spare.
  const std::uint64_t memory = 128 * r * (cost + 2) + 128 * r * p + (std::uint64_t(1) << 20);
  if (EVP_PBE_scrypt(passphrase.data(), passphrase.size(),
                     reinterpret_cast<const unsigned char*>(salt.data()), salt.size(), cost, r, p,
                     memory, reinterpret_cast<unsigned char*>(key.data()), key.size()) != 1)
    throw std::runtime_error("scrypt failed");
  return key;
}

namespace {

constexpr size_t nonceLength = 12;
constexpr size_t tagLength = 16;

struct CipherContextDeleter {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

const unsigned char* bytesOf(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace

std::string aesGCMSeal(std::string_view key, std::string_view plaintext,
                       std::string_view associated) {
  if (key.size() != 32) throw std::invalid_argument("AES-256 needs a 32-byte key");
  std::string nonce = randomBytes(nonceLength);
  CipherContext context(EVP_CIPHER_CTX_new());
  std::string out(nonceLength + plaintext.size() + tagLength, '\0');
  auto* cipher = reinterpret_cast<unsigned char*>(out.data()) + nonceLength;
  int length = 0;
  if (!context ||
      EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, bytesOf(key), bytesOf(nonce)) !=
          1 ||
      EVP_EncryptUpdate(context.get(), nullptr, &length, bytesOf(associated),
                        static_cast<int>(associated.size())) != 1 ||
      EVP_EncryptUpdate(context.get(), cipher, &length, bytesOf(plaintext),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(context.get(), cipher + length, &length) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, tagLength,
                          cipher + plaintext.size()) != 1)
    throw std::runtime_error("encryption failed");
  std::copy(nonce.begin(), nonce.end(), out.begin());
  return out;
}

std::optional<std::string> aesGCMOpen(std::string_view key, std::string_view sealed,
                                      std::string_view associated) {
  if (key.size() != 32 || sealed.size() < nonceLength + tagLength) return std::nullopt;
  startCryptoLibrary();
  auto nonce = sealed.substr(0, nonceLength);
  auto cipher = sealed.substr(nonceLength, sealed.size() - nonceLength - tagLength);
  std::string tag(sealed.substr(sealed.size() - tagLength));
  CipherContext context(EVP_CIPHER_CTX_new());
  std::string plain(cipher.size(), '\0');
  int length = 0;
  if (!context ||
      EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, bytesOf(key), bytesOf(nonce)) !=
          1 ||
      EVP_DecryptUpdate(context.get(), nullptr, &length, bytesOf(associated),
                        static_cast<int>(associated.size())) != 1 ||
      EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char*>(plain.data()), &length,
                        bytesOf(cipher), static_cast<int>(cipher.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, tagLength, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(context.get(), reinterpret_cast<unsigned char*>(plain.data()) + length,
                          &length) != 1)
    return std::nullopt;
  return plain;
}

}  // namespace tarnwick::platform
