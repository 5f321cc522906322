#pragma once

#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/URL.h"
#include "Shared/Connection.h"
#include "Shared/RcloneDaemon.h"

namespace tarnwick {

// Everything about the links the file manager's custom actions make for a remote item: which
// family of links a connection offers, which action an identifier names, and the recipes
// that turn an action and an item into the text to copy or the page to open. Compiled into
// both programs: the application's connection details use the kind, the backend sets,
// configValue and publicBaseURL for the public address of a bucket.
//
// Nothing here keeps state between calls, retries or caches; the operations that talk to the
// engine block and run on a worker.
struct Links {
  Links() = delete;

  // Which family of links a connection's items offer; every item of a connection shares it.
  enum class Kind {
    s3,
    r2,
    signed_,  // raw value "signed" (a keyword in C++)
    share,
    none,
  };
  static std::string_view rawValue(Kind kind);
  // Exactly the five raw values; nothing for any other text.
  static std::optional<Kind> kindFromRawValue(std::string_view rawValue);

  enum class Action {
    publicURL,
    s3URL,
    expires1h,
    expires1d,
    expires7d,
    share,
    share7d,
    webLink,
    openWeb,
    path,
    refresh,
  };
  // The custom-action identifier that names the action.
  static std::string_view identifier(Action action);
  // Compares exactly (letter case included); nothing for any other text.
  static std::optional<Action> actionFromIdentifier(std::string_view identifier);

  // The item a link is made for.
  struct Target {
    Connection connection;
    // Relative to the connection's root folder, as in the item index; empty for the root.
    std::string path;
  };

  // What the user reads when a link cannot be made (already localised).
  class LinkError : public Error {
   public:
    explicit LinkError(std::string errorDescription) : Error(std::move(errorDescription)) {}
    const std::string& errorDescription() const noexcept { return description(); }
  };

  // Engine backend names, compared exactly.
  static const std::set<std::string>& shareCapableBackends();
  static const std::set<std::string>& bucketBackends();
  // The backends whose items have a web page webLink can build.
  static const std::set<std::string>& webAppNames();

  static Kind kind(const Connection& connection);

  // The item's path from the top of the engine remote: the connection's root path without
  // outer "/", joined with the target's path. For bucket stores the first component is the
  // bucket.
  static std::string fullPath(const Target& target);

  // The text the action yields for the target (see the actions' comments in Links.cpp).
  // Throws LinkError, or the engine's errors as RcloneDaemon::call delivers them.
  static std::string make(Action action, const Target& target,
                          RcloneDaemon& daemon = RcloneDaemon::shared(), std::stop_token stop = {});

  // The provider's web page for the item (Dropbox, Google Drive, Box). Throws LinkError when
  // the service has none or did not say where the item is; engine errors as delivered.
  static platform::URL webLink(const Target& target, RcloneDaemon& daemon = RcloneDaemon::shared(),
                               std::stop_token stop = {});

  // The default public base address of a bucket, derived from the backend and the engine's
  // configuration of the remote; nothing when there is none. Engine errors as delivered.
  static std::optional<std::string> publicBaseURL(const std::string& bucket,
                                                  const Connection& connection,
                                                  RcloneDaemon& daemon = RcloneDaemon::shared(),
                                                  std::stop_token stop = {});

  // The text under `key`, trimmed of spaces and tabs; nothing when absent, not text, or empty.
  static std::optional<std::string> configValue(const JSON& configuration, std::string_view key);

  // Each non-empty "/"-separated component percent-encoded for a path, joined with "/".
  static std::string encodePath(std::string_view path);

  // A base address as the user typed it: trimmed, "https://" put in front when it names no
  // http(s) scheme, trailing "/" removed; nothing when empty.
  static std::optional<std::string> normalizeBaseURL(std::optional<std::string_view> text);

  // The outside services' addresses. Settings of the build (information keys, see
  // Links.cpp), each falling back to the service's public address.
  struct ServiceAddresses {
    std::string dropboxWebHost;                // "https://www.dropbox.com"
    std::string googleDriveWebHost;            // "https://drive.google.com"
    std::string boxWebHost;                    // "https://app.box.com"
    std::string googleCloudStoragePublicBase;  // "https://storage.googleapis.com/"
    std::string s3PublicDomainSuffix;          // ".amazonaws.com"
    std::string azureBlobHostSuffix;           // ".blob.core.windows.net"
  };
  static ServiceAddresses serviceAddresses();
};

}  // namespace tarnwick
