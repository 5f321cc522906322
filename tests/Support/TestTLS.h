#pragma once

#include <openssl/ssl.h>

#include <filesystem>
#include <string>

namespace tarnwick::testing {

// A TLS server context for a test server: a throwaway authority, written as PEM to
// `authorityFile` for the client to trust, and a server certificate it signed, named
// `commonName` and valid for `altNames` ("DNS:a.example,DNS:b.example"). Free it with
// SSL_CTX_free.
SSL_CTX* makeTestTLSContext(const std::string& commonName, const std::string& altNames,
                            const std::filesystem::path& authorityFile);

}  // namespace tarnwick::testing
