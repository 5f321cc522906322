/*
 * Builds each service's OAuth credentials from two information keys of the main bundle, giving
 * either a complete pair or an empty map.
 */
#include "App/Setup/OAuthApp.h"

#include "Platform/Foundation/Bundle.h"

namespace tarnwick {

namespace {

OAuthApp::CredentialSet credentialSet(const char* identifierKey, const char* secretKey) {
  auto secret = infoPlistString(secretKey);
  // Both early returns give an empty map, so a client_id never leaves here without its
  // client_secret.
  if (!secret) return {};
  auto identifier = infoPlistString(identifierKey);
  if (!identifier) return {};
  return {{"client_id", *identifier}, {"client_secret", *secret}};
}

}  // namespace

std::optional<std::string> infoPlistString(const std::string& key) {
  auto value = platform::Bundle::main()->infoString(key);
  // Only a value that begins with "$(" counts as unsubstituted; one with "$(" further in is
  // returned.
  if (!value || value->empty() || value->starts_with("$(")) return std::nullopt;
  return value;
}

OAuthApp::CredentialSet OAuthApp::dropbox() {
  return credentialSet(dropboxClientIDKey, dropboxClientSecretKey);
}

OAuthApp::CredentialSet OAuthApp::google() {
  return credentialSet(googleClientIDKey, googleClientSecretKey);
}

OAuthApp::CredentialSet OAuthApp::microsoft() {
  return credentialSet(microsoftClientIDKey, microsoftClientSecretKey);
}

OAuthApp::CredentialSet OAuthApp::box() {
  return credentialSet(boxClientIDKey, boxClientSecretKey);
}

}  // namespace tarnwick
