#pragma once

namespace tarnwick::platform {

// Starts OpenSSL for this process, once, without the clean-up it would otherwise run from an
// exit handler. That clean-up frees OpenSSL's shared state and forgets what it keeps for each
// thread (a random generator, an error queue), but threads of ours may still be running then: a
// setup step that let go of its controller last has detached itself, a request may be on its
// way when the program quits. Such a thread then ends with its state lost for good, or meets
// freed state while it still uses OpenSSL. Without the clean-up, the shared state lasts as long
// as the process and each thread's state goes when the thread ends.
//
// Only the first start of OpenSSL decides this, so every use of libcrypto and libssl here
// (libcurl's set-up included) calls this first; it also runs while the program starts.
void startCryptoLibrary();

}  // namespace tarnwick::platform
