#pragma once

#include <map>
#include <optional>
#include <string>

namespace tarnwick {

// A string information key of the main bundle, or nothing when it is missing, not a string,
// empty, or a build setting the build left unsubstituted ("$(…)"). Kept as written, blanks and
// all.
std::optional<std::string> infoPlistString(const std::string& key);

// The application's own OAuth client registrations, handed to the engine as its
// "client_id" and "client_secret" options. Identifiers and secrets are both settings of the
// build (information keys), never part of the program. A set lacking either part is empty, and
// the engine's own registration applies.
struct OAuthApp {
  using CredentialSet = std::map<std::string, std::string>;

  static CredentialSet dropbox();
  static CredentialSet google();
  static CredentialSet microsoft();
  static CredentialSet box();

  // Information keys of the identifiers; the secrets' keys are the "…ClientSecret" ones.
  static constexpr const char* dropboxClientIDKey = "TarnwickDropboxClientID";
  static constexpr const char* dropboxClientSecretKey = "TarnwickDropboxClientSecret";
  static constexpr const char* googleClientIDKey = "TarnwickGoogleClientID";
  static constexpr const char* googleClientSecretKey = "TarnwickGoogleClientSecret";
  static constexpr const char* microsoftClientIDKey = "TarnwickMicrosoftClientID";
  static constexpr const char* microsoftClientSecretKey = "TarnwickMicrosoftClientSecret";
  static constexpr const char* boxClientIDKey = "TarnwickBoxClientID";
  static constexpr const char* boxClientSecretKey = "TarnwickBoxClientSecret";
};

}  // namespace tarnwick
