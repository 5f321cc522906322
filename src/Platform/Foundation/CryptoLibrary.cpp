#include "Platform/Foundation/CryptoLibrary.h"

#include <openssl/crypto.h>

namespace tarnwick::platform {

void startCryptoLibrary() {
  // A failed start shows in the call that follows, which fails as it would have anyway.
  static const bool started = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
  (void)started;
}

namespace {

// Before main, so that no library the program loads starts OpenSSL first with its clean-up.
const bool startedWithTheProgram = (startCryptoLibrary(), true);

}  // namespace

}  // namespace tarnwick::platform
