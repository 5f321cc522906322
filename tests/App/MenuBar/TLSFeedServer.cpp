/*
 * Answers HTTPS requests on loopback with one settable reply, using a certificate authority made
 * on the spot. The constructor creates the authority and a server certificate signed by it, writes
 * the authority to a PEM file and starts a thread that serves clients one by one. Sessions handed
 * to tests route the host name to the local port, with or without that file. The reply and the
 * recorded targets are shared between the test and the thread, under one mutex.
 */
#include "TLSFeedServer.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "Support/StubHTTPServer.h"

namespace tarnwick::testing {

namespace {

// OpenSSL objects must go back through their own free functions, also when a later step throws.
struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateDeleter {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Certificate = std::unique_ptr<X509, CertificateDeleter>;

// Values such as "hash" and "keyid" are worked out from the certificates in the context, so the
// subject's public key and the issuer's key identifier must be set beforehand.
void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  if (!extension) throw std::runtime_error("bad certificate extension " + value);
  // X509_add_ext stores a copy at the end of the list, so this one still has to be freed here.
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

Certificate makeCertificate(EVP_PKEY* key, const std::string& name, X509* issuer,
                            EVP_PKEY* issuerKey, long serial) {
  Certificate certificate(X509_new());
  X509* cert = certificate.get();
  // X.509 counts versions from zero: 2 means version 3, the one that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Offsets are in seconds from now: valid since an hour ago, for another day.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  // Without an issuer the certificate signs itself, so its subject name must already be set when
  // it is copied as the issuer name.
  X509* signer = issuer ? issuer : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  addExtension(cert, signer, NID_subject_key_identifier, "hash");
  if (!issuer) {
    addExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert, signer, NID_authority_key_identifier, "keyid:always");
    addExtension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert, signer, NID_ext_key_usage, "serverAuth");
    // TLS clients match the host name against this entry.
    addExtension(cert, signer, NID_subject_alt_name, "DNS:" + name);
  }
  // Signing comes last because the signature covers all the fields and extensions above.
  if (!X509_sign(cert, issuerKey ? issuerKey : key, EVP_sha256()))
    throw std::runtime_error("cannot sign the test certificate");
  return certificate;
}

}  // namespace

TLSFeedServer::TLSFeedServer(std::string hostName) : hostName_(std::move(hostName)) {
  Key authorityKey(EVP_EC_gen("P-256"));
  Key serverKey(EVP_EC_gen("P-256"));
  if (!authorityKey || !serverKey) throw std::runtime_error("cannot make test keys");
  auto authority =
      makeCertificate(authorityKey.get(), "Tarnwick Test Authority", nullptr, nullptr, 1);
  auto server = makeCertificate(serverKey.get(), hostName_, authority.get(), authorityKey.get(), 2);

  authorityFile_ = folder_.path() / "authority.pem";
  FILE* file = std::fopen(authorityFile_.c_str(), "w");
  if (!file) throw std::runtime_error("cannot write the test authority");
  PEM_write_X509(file, authority.get());
  std::fclose(file);

  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  // The context takes its own references, so the local owners may release theirs when the
  // constructor ends.
  if (SSL_CTX_use_certificate(context, server.get()) != 1 ||
      SSL_CTX_use_PrivateKey(context, serverKey.get()) != 1)
    throw std::runtime_error("cannot load the test certificate");
  context_ = context;
  listenFd_ = listenOnLoopback(port_);
  // Started last, since the thread uses the context and the listening socket at once.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TLSFeedServer::~TLSFeedServer() {
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  ::close(listenFd_);
  // serve() creates its connections from the context, so the thread must be finished before that
  // is freed.
  acceptor_.join();
  SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

void TLSFeedServer::reply(Reply reply) {
  std::lock_guard lock(mutex_);
  reply_ = std::move(reply);
}

std::shared_ptr<platform::URLSession> TLSFeedServer::session() const {
  platform::URLSessionConfiguration configuration;
  // In host:port:host:port form, this sends connections meant for port 443 of the host name to the
  // local port, while the certificate is still checked against the host name.
  configuration.connectTo = {hostName_ + ":443:127.0.0.1:" + std::to_string(port_)};
  configuration.certificateAuthorityFile = authorityFile_.string();
  return std::make_shared<platform::URLSession>(configuration);
}

// Routed the same way, but the client isn't told about the authority that signed the server's
// certificate.
std::shared_ptr<platform::URLSession> TLSFeedServer::sessionWithoutItsAuthority() const {
  platform::URLSessionConfiguration configuration;
  configuration.connectTo = {hostName_ + ":443:127.0.0.1:" + std::to_string(port_)};
  return std::make_shared<platform::URLSession>(configuration);
}

std::vector<std::string> TLSFeedServer::targets() const {
  std::lock_guard lock(mutex_);
  return targets_;
}

void TLSFeedServer::acceptLoop() {
  while (!stopping_) {
    // The 100 ms limit makes the loop look at the stop flag again even when no client comes.
    pollfd watch{listenFd_, POLLIN, 0};
    if (::poll(&watch, 1, 100) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) serve(fd);  // one client at a time is all the tests need
  }
}

void TLSFeedServer::serve(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context_));
  SSL_set_fd(ssl, fd);
  // A failed handshake records no target and goes straight to the cleanup.
  if (SSL_accept(ssl) == 1) {
    std::string request;
    char chunk[4096];
    // The headers may arrive in several reads, so it collects until the blank line that ends them.
    // A request body is not waited for.
    while (request.find("\r\n\r\n") == std::string::npos) {
      int got = SSL_read(ssl, chunk, sizeof chunk);
      if (got <= 0) break;
      request.append(chunk, static_cast<size_t>(got));
    }
    auto lineEnd = request.find("\r\n");
    auto firstSpace = request.find(' ');
    Reply reply;
    {
      std::lock_guard lock(mutex_);
      if (firstSpace != std::string::npos && lineEnd != std::string::npos) {
        auto secondSpace = request.find(' ', firstSpace + 1);
        // For "GET /feed.xml HTTP/1.1" the spaces are at 3 and 13, so 9 characters from 4 give
        // "/feed.xml".
        targets_.push_back(request.substr(firstSpace + 1, secondSpace - firstSpace - 1));
      }
      // Copied under the lock so that the slow write happens without it.
      reply = reply_;
    }
    std::string text = "HTTP/1.1 " + std::to_string(reply.status) + " Test\r\n" +
                       "Content-Type: application/rss+xml\r\nConnection: close\r\n" +
                       "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n" +
                       reply.body;
    SSL_write(ssl, text.data(), static_cast<int>(text.size()));
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  ::close(fd);
}

}  // namespace tarnwick::testing
