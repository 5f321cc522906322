/*
 * Turns a remote item and an action into a link, from three sources: the engine's publiclink call,
 * a public base address with the item's key appended, or a web page address built from a path or
 * service ID. Links::make picks the recipe. The bucket recipes first join root path and item path
 * with fullPath and split off the bucket, while engine calls take the root and the relative path
 * separately. Failures of the recipes leave as LinkError with localised text, and engine errors
 * pass through uncaught. The base addresses of outside services come from bundle settings with
 * built-in fallbacks.
 */
#include "FileProvider/Links.h"

#include <vector>

#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/Regex.h"
#include "Platform/Foundation/Text.h"
#include "Shared/Localization.h"
#include "Shared/RcloneError.h"
#include "Shared/RemoteFS.h"

namespace tarnwick {

namespace {

// Passed to each engine call made below, so one value governs link creation, stat and
// configuration reads.
constexpr double engineTimeout = 60;

// The result is a view into the caller's text, which must outlive it. Repeated characters all go:
// "a//" gives "a", and "///" gives an empty view.
std::string_view withoutTrailing(std::string_view text, char character) {
  while (!text.empty() && text.back() == character) text.remove_suffix(1);
  return text;
}

// Byte by byte, so that a name that isn't UTF-8 is encoded too rather than left raw.
std::string encodedComponent(std::string_view component, platform::URLCharacterSet set) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string result;
  result.reserve(component.size());
  for (char c : component) {
    // char may be signed, so without this cast a byte such as 0xC3 could be negative, pass the
    // ASCII test and index the hex table out of range.
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      // The platform decides which ASCII characters the set lets through. If it gives no answer,
      // the byte falls through to the hex form below.
      if (auto ascii = platform::addingPercentEncoding(std::string_view(&c, 1), set)) {
        result += *ascii;
        continue;
      }
    }
    result += '%';
    // High half first, then low half: the two UTF-8 bytes C3 A9 of "é" become "%C3%A9".
    result += hex[byte >> 4];
    result += hex[byte & 0x0F];
  }
  return result;
}

// --- Settings ------------------------------------------------------------------------------

std::optional<std::string> infoString(const char* key) {
  auto value = platform::Bundle::main()->infoString(key);
  // An empty setting counts as absent, so callers use their fallback instead of an empty host or
  // suffix.
  if (!value || value->empty()) return std::nullopt;
  return value;
}

bool isWebAddress(std::string_view text) {
  auto url = platform::URL::parseAbsolute(text);
  // An absolute address alone isn't enough: "mailto:" forms have another scheme, and an http
  // address without a host could not be joined with a path.
  return url && (url->scheme() == "https" || url->scheme() == "http") && !url->host().empty();
}

// A web host setting: an http(s) address; kept without trailing "/" so paths join with one.
std::string webHost(const char* key, const char* fallback) {
  // A setting that fails the check is dropped silently in favour of the fallback; nothing is
  // thrown or logged.
  if (auto value = infoString(key); value && isWebAddress(*value))
    return std::string(withoutTrailing(*value, '/'));
  return fallback;
}

// A domain suffix setting: a dot followed by host-name characters only, so that it can only
// ever extend the host part of the address it completes.
std::string domainSuffix(const char* key, const char* fallback) {
  // ".example.com" matches. "example.com" lacks the leading dot, "." has no label after it, and
  // ".a/b" would start a path, so these three are refused.
  static const platform::Regex form(R"(^(\.[A-Za-z0-9-]+)+$)");
  if (auto value = infoString(key); value && form.matches(*value)) return *value;
  return fallback;
}

// --- Engine calls --------------------------------------------------------------------------

std::string rootFs(const Connection& connection) {
  // Names the connection's root folder as the engine's "fs", which is why the "remote" parameter
  // of the calls below can stay relative to that root. No daemon is needed to build the string.
  return RemoteFS{connection.id, connection.rootPath, nullptr}.fsString("");
}

std::string enginePublicLink(const Links::Target& target, std::optional<std::string> expire,
                             RcloneDaemon& daemon, std::stop_token stop) {
  JSON parameters{{"fs", rootFs(target.connection)}, {"remote", target.path}};
  // Without an expiry the parameter is left out entirely rather than sent empty, so the engine and
  // the service apply their own default.
  if (expire) parameters["expire"] = *expire;
  auto reply = daemon.call("operations/publiclink", parameters, engineTimeout, stop);
  // A reply without a usable "url" is treated as a failure, so callers never receive an empty
  // link.
  if (auto url = platform::stringMember(reply, "url"); url && !url->empty()) return *url;
  throw Links::LinkError(localized("This service didn't return a link."));
}

// --- Buckets and keys ----------------------------------------------------------------------

struct BucketAndKey {
  // An empty key stands for the bucket itself.
  std::string bucket;
  std::string key;
};

// The full path split at its first "/", empty parts dropped: leading "/" are skipped before
// the bucket, and the key is everything after the "/" that ends the bucket (inner and leading
// "/" of the key stay, so doubled slashes survive).
BucketAndKey bucketAndKey(std::string_view fullPath) {
  // "/photos//a.jpg" gives bucket "photos" and key "/a.jpg"; "photos" gives the bucket with an
  // empty key. Text made of "/" alone names no bucket and throws.
  auto start = fullPath.find_first_not_of('/');
  if (start == std::string_view::npos)
    throw Links::LinkError(localized("Select a file or folder inside a bucket."));
  auto rest = fullPath.substr(start);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return {std::string(rest), ""};
  return {std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1))};
}

// Every component encoded for a path, empty ones kept.
std::string encodedKey(std::string_view key) {
  std::string result;
  size_t start = 0;
  while (true) {
    auto slash = key.find('/', start);
    // At the last component slash is npos, which substr reads as "to the end". "a//b c" therefore
    // becomes "a//b%20c", with the empty middle part intact. In object stores "a//b" and "a/b" are
    // different keys, so encodePath can't be used here.
    auto component = key.substr(start, slash == std::string_view::npos ? slash : slash - start);
    result += encodedComponent(component, platform::URLCharacterSet::pathAllowed);
    if (slash == std::string_view::npos) break;
    result += '/';
    start = slash + 1;
  }
  return result;
}

// The base address with the key appended, refused unless the whole is a web address.
std::string withKey(const std::string& base, const std::string& key) {
  // The bucket itself gets the base without a closing "/". The base must not end in "/" either, or
  // the join would add an empty component in front of the key.
  auto link = key.empty() ? base : base + "/" + encodedKey(key);
  auto url = platform::URL::parseAbsolute(link);
  if (!url || (url->scheme() != "http" && url->scheme() != "https"))
    throw Links::LinkError(localized("This service didn't return a link."));
  return link;
}

// Tries the sources in order of trust in the user: an address entered for this bucket, then the
// engine's own link for "b2", then the base derived by publicBaseURL. If none applies, the error
// tells the user where to enter an address.
std::string publicAddress(const Links::Target& target, RcloneDaemon& daemon, std::stop_token stop) {
  auto [bucket, key] = bucketAndKey(Links::fullPath(target));
  // The user may have entered the address since the drive host made its items.
  auto connection = Connection::find(target.connection.id).value_or(target.connection);
  // A view into the local connection's publicURLs, so it must not be used after that copy goes
  // away.
  std::optional<std::string_view> entered;
  if (auto found = connection.publicURLs.find(bucket); found != connection.publicURLs.end())
    entered = found->second;
  if (auto base = Links::normalizeBaseURL(entered)) return withKey(*base, key);
  // Has to come before publicBaseURL, which has no answer for this backend and would lead to the
  // error below.
  if (connection.backend == "b2") return enginePublicLink(target, std::nullopt, daemon, stop);
  if (auto base = Links::publicBaseURL(bucket, connection, daemon, stop))
    return withKey(*base, key);
  throw Links::LinkError(localized(
      "Add the public address of “%@” first: open Tarnwick, select %@ and fill in Public address.",
      bucket, connection.displayName));
}

JSON remoteConfiguration(const Connection& connection, RcloneDaemon& daemon, std::stop_token stop) {
  // The connection's id doubles as the name of the remote in the engine.
  return daemon.call("config/get", JSON{{"name", connection.id}}, engineTimeout, stop);
}

// --- Web pages -----------------------------------------------------------------------------

// Besides what a query may hold unescaped, the characters that would end the value or
// change its meaning ("&", "=", "+"): a file named "a&b.txt" must preview as itself.
std::optional<std::string> queryValue(std::string_view text) {
  // Two passes: the platform encodes first, then the characters it left alone are replaced. The
  // second pass doesn't touch "%", so nothing is encoded twice: "a&b=1+2" becomes "a%26b%3D1%2B2".
  auto encoded = platform::addingPercentEncoding(text, platform::URLCharacterSet::queryAllowed);
  if (!encoded) return std::nullopt;
  std::string result;
  for (char c : *encoded) {
    switch (c) {
      case '&': result += "%26"; break;
      case '=': result += "%3D"; break;
      case '+': result += "%2B"; break;
      default: result += c;
    }
  }
  return result;
}

// The defaults describe a file with no ID, which is also what webPageText holds for the root,
// where no stat is made.
struct StatReply {
  bool isDir = false;
  std::optional<std::string> id;
};

StatReply stat(const Links::Target& target, RcloneDaemon& daemon, std::stop_token stop) {
  auto reply = daemon.call("operations/stat",
                           JSON{{"fs", rootFs(target.connection)}, {"remote", target.path}},
                           engineTimeout, stop);
  StatReply result;
  // A reply without an item object is no error here; it leaves the defaults, and the services
  // addressed by ID then end in noWebPage.
  if (const JSON* item = platform::member(reply, "item"); item && item->is_object()) {
    result.isDir = platform::boolMember(*item, "IsDir").value_or(false);
    result.id = platform::stringMember(*item, "ID");
  }
  return result;
}

// Marked noreturn, so callers can dereference an optional right after the check that calls it.
[[noreturn]] void noWebPage() {
  throw Links::LinkError(localized("This service didn't say where the file is on the web."));
}

// Dropbox pages are addressed by path, Google Drive and Box pages by the service's ID. The
// backends handled here must agree with webAppNames.
std::string webPageText(const Links::Target& target, RcloneDaemon& daemon, std::stop_token stop) {
  auto fullPath = Links::fullPath(target);
  bool isRoot = target.path.empty();
  StatReply item;
  // The root is spared the engine call because its branches below use neither the ID nor the
  // folder flag.
  if (!isRoot) item = stat(target, daemon, stop);
  const auto& backend = target.connection.backend;
  auto addresses = Links::serviceAddresses();

  if (backend == "dropbox") {
    auto home = addresses.dropboxWebHost + "/home/";
    if (isRoot || item.isDir) return home + Links::encodePath(fullPath);
    auto slash = fullPath.rfind('/');
    auto parent = slash == std::string::npos ? std::string() : fullPath.substr(0, slash);
    auto name = slash == std::string::npos ? fullPath : fullPath.substr(slash + 1);
    // A file opens as a preview inside its parent folder: "Docs/a&b.txt" gives
    // "/home/Docs?preview=a%26b.txt". A file at the top has an empty parent and gives
    // "/home/?preview=…".
    return home + Links::encodePath(parent) + "?preview=" + queryValue(name).value_or("");
  }
  if (backend == "drive") {
    if (isRoot) return addresses.googleDriveWebHost + "/drive/my-drive";
    if (!item.id) noWebPage();
    auto id = queryValue(*item.id);
    if (!id) noWebPage();
    return addresses.googleDriveWebHost + "/open?id=" + *id;
  }
  if (backend == "box") {
    if (isRoot) return addresses.boxWebHost + "/folder/0";
    if (!item.id) noWebPage();
    // Box keeps files and folders under separate addresses, so the folder flag from stat matters
    // as much as the ID.
    return addresses.boxWebHost + (item.isDir ? "/folder/" : "/file/") + *item.id;
  }
  noWebPage();
}

}  // namespace

// --- Kinds and actions ---------------------------------------------------------------------

std::string_view Links::rawValue(Kind kind) {
  switch (kind) {
    case Kind::s3: return "s3";
    case Kind::r2: return "r2";
    case Kind::signed_: return "signed";
    case Kind::share: return "share";
    case Kind::none: return "none";
  }
  return "none";
}

std::optional<Links::Kind> Links::kindFromRawValue(std::string_view rawValue) {
  // Searches through rawValue instead of keeping a second table, so the two directions can't
  // disagree. A new kind must be added to this list or its raw value won't be recognised.
  for (Kind kind : {Kind::s3, Kind::r2, Kind::signed_, Kind::share, Kind::none})
    if (Links::rawValue(kind) == rawValue) return kind;
  return std::nullopt;
}

namespace {

// actionFromIdentifier searches this list, so an action missing from it could be made but never
// found by its identifier.
constexpr Links::Action allActions[] = {
    Links::Action::publicURL, Links::Action::s3URL,     Links::Action::expires1h,
    Links::Action::expires1d, Links::Action::expires7d, Links::Action::share,
    Links::Action::share7d,   Links::Action::webLink,   Links::Action::openWeb,
    Links::Action::path,      Links::Action::refresh,
};

}  // namespace

// The refresh identifier has no "link" part, unlike the others, so code must not recognise actions
// by a common "app.tarnwick.link." prefix.
std::string_view Links::identifier(Action action) {
  switch (action) {
    case Action::publicURL: return "app.tarnwick.link.public";
    case Action::s3URL: return "app.tarnwick.link.s3";
    case Action::expires1h: return "app.tarnwick.link.expires1h";
    case Action::expires1d: return "app.tarnwick.link.expires1d";
    case Action::expires7d: return "app.tarnwick.link.expires7d";
    case Action::share: return "app.tarnwick.link.share";
    case Action::share7d: return "app.tarnwick.link.share7d";
    case Action::webLink: return "app.tarnwick.link.web";
    case Action::openWeb: return "app.tarnwick.link.openWeb";
    case Action::path: return "app.tarnwick.link.path";
    case Action::refresh: return "app.tarnwick.refresh";
  }
  return {};
}

std::optional<Links::Action> Links::actionFromIdentifier(std::string_view identifier) {
  for (Action action : allActions)
    if (Links::identifier(action) == identifier) return action;
  return std::nullopt;
}

// --- Backend sets --------------------------------------------------------------------------

const std::set<std::string>& Links::shareCapableBackends() {
  // Built on first use and kept for the rest of the program, so the returned reference stays
  // valid. The names must match the engine's backend names letter for letter.
  static const std::set<std::string> names{
      "dropbox",    "box",   "onedrive", "drive",        "pcloud",  "mega",
      "jottacloud", "koofr", "yandex",   "mailru",       "seafile", "filefabric",
      "putio",      "zoho",  "pikpak",   "premiumizeme", "hidrive", "opendrive"};
  return names;
}

const std::set<std::string>& Links::bucketBackends() {
  // "s3" isn't listed because kind handles it before looking here.
  static const std::set<std::string> names{"google cloud storage", "b2", "azureblob",
                                           "oracleobjectstorage"};
  return names;
}

const std::set<std::string>& Links::webAppNames() {
  static const std::set<std::string> names{"dropbox", "drive", "box"};
  return names;
}

Links::Kind Links::kind(const Connection& connection) {
  // S3 and R2 share one backend name and differ only in the preset. This test must come first,
  // since neither set below contains "s3".
  if (connection.backend == "s3")
    return connection.presetID == "s3-Cloudflare" ? Kind::r2 : Kind::s3;
  if (bucketBackends().contains(connection.backend)) return Kind::signed_;
  if (shareCapableBackends().contains(connection.backend)) return Kind::share;
  return Kind::none;
}

std::string Links::fullPath(const Target& target) {
  // A root path of "/photos/2024/" and a path of "a.jpg" give "photos/2024/a.jpg". With one side
  // empty the other stands alone, so no stray "/" appears, and with both empty the result is
  // empty.
  std::string root(platform::trimmedOf(target.connection.rootPath, "/"));
  if (root.empty()) return target.path;
  if (target.path.empty()) return root;
  return root + "/" + target.path;
}

// --- Making links --------------------------------------------------------------------------

std::string Links::make(Action action, const Target& target, RcloneDaemon& daemon,
                        std::stop_token stop) {
  switch (action) {
    case Action::publicURL: return publicAddress(target, daemon, stop);
    case Action::s3URL: {
      auto [bucket, key] = bucketAndKey(fullPath(target));
      return "s3://" + bucket + "/" + key;
    }
    case Action::expires1h: return enginePublicLink(target, "1h", daemon, stop);
    case Action::expires1d: return enginePublicLink(target, "24h", daemon, stop);
    case Action::expires7d:
    // 168 hours are the seven days of both actions; the engine call is the same for signed links
    // and share links.
    case Action::share7d: return enginePublicLink(target, "168h", daemon, stop);
    case Action::share: return enginePublicLink(target, std::nullopt, daemon, stop);
    case Action::webLink: return webLink(target, daemon, stop).string();
    case Action::path: return "/" + fullPath(target);
    // The caller opens the page or refreshes the folder itself.
    case Action::openWeb:
    case Action::refresh: return "";
  }
  return "";
}

platform::URL Links::webLink(const Target& target, RcloneDaemon& daemon, std::stop_token stop) {
  auto text = webPageText(target, daemon, stop);
  auto url = platform::URL::parseAbsolute(text);
  // Encoded parts and configured hosts should form a valid address; if the platform can't parse
  // the result, the user gets the usual message instead of an unusable page.
  if (!url) noWebPage();
  return *url;
}

std::optional<std::string> Links::publicBaseURL(const std::string& bucket,
                                                const Connection& connection, RcloneDaemon& daemon,
                                                std::stop_token stop) {
  // Must precede the "s3" branch: R2 connections have that backend too and would otherwise get a
  // base made from their endpoint, which is not where the bucket is public.
  if (kind(connection) == Kind::r2) return std::nullopt;
  const auto& backend = connection.backend;
  if (backend == "s3") {
    auto configuration = remoteConfiguration(connection, daemon, stop);
    if (auto endpoint = configValue(configuration, "endpoint")) {
      // A scheme is a scheme in any letter case ("HTTPS://…" must not survive into the host).
      static const platform::Regex scheme("^https?://", platform::Regex::caseInsensitive);
      auto host = scheme.replaceAll(*endpoint, "");
      return "https://" + std::string(platform::trimmedOf(host, "/")) + "/" + bucket;
    }
    auto region = configValue(configuration, "region").value_or("us-east-1");
    return "https://" + bucket + ".s3." + region + serviceAddresses().s3PublicDomainSuffix;
  }
  if (backend == "google cloud storage")
    return serviceAddresses().googleCloudStoragePublicBase + bucket;
  if (backend == "azureblob") {
    auto configuration = remoteConfiguration(connection, daemon, stop);
    // An explicit endpoint wins over the account name and keeps its own scheme. Without either
    // there is no base, and publicAddress asks the user for one.
    if (auto endpoint = configValue(configuration, "endpoint"))
      return std::string(withoutTrailing(*endpoint, '/')) + "/" + bucket;
    if (auto account = configValue(configuration, "account"))
      return "https://" + *account + serviceAddresses().azureBlobHostSuffix + "/" + bucket;
    return std::nullopt;
  }
  return std::nullopt;
}

// --- Text helpers --------------------------------------------------------------------------

std::optional<std::string> Links::configValue(const JSON& configuration, std::string_view key) {
  auto value = platform::stringMember(configuration, key);
  if (!value) return std::nullopt;
  auto text = platform::trimmed(*value, platform::TrimmedCharacters::spacesAndTabs);
  if (text.empty()) return std::nullopt;
  // Copied because the trimmed text is a view into the local value.
  return std::string(text);
}

std::string Links::encodePath(std::string_view path) {
  std::string result;
  size_t start = 0;
  // The "<=" lets a last step run at the end of the text, where it finds an empty component and
  // stops. Empty components are dropped, so "/a//b/" becomes "a/b"; encodedKey is the variant that
  // keeps them.
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    auto end = slash == std::string_view::npos ? path.size() : slash;
    if (end > start) {
      if (!result.empty()) result += '/';
      result +=
          encodedComponent(path.substr(start, end - start), platform::URLCharacterSet::pathAllowed);
    }
    start = end + 1;
  }
  return result;
}

std::optional<std::string> Links::normalizeBaseURL(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string base(platform::trimmed(*text));
  auto lower = platform::asciiLowercased(base);
  if (!lower.starts_with("http://") && !lower.starts_with("https://")) {
    // Another scheme is no web address that "https://" could be put in front of.
    if (base.find("://") != std::string::npos) return std::nullopt;
    base = "https://" + base;
  }
  base = std::string(withoutTrailing(base, '/'));
  // What is left must name a host: "/", "///" and "https://" name none.
  auto url = platform::URL::parseAbsolute(base);
  if (!url || url->host().empty()) return std::nullopt;
  return base;
}

// --- Settings ------------------------------------------------------------------------------

Links::ServiceAddresses Links::serviceAddresses() {
  // Built anew on each call, so callers needing several addresses should keep the result, as
  // webPageText does.
  ServiceAddresses addresses;
  addresses.dropboxWebHost = webHost("TarnwickDropboxWebHost", "https://www.dropbox.com");
  addresses.googleDriveWebHost = webHost("TarnwickGoogleDriveWebHost", "https://drive.google.com");
  addresses.boxWebHost = webHost("TarnwickBoxWebHost", "https://app.box.com");
  // webHost strips closing slashes and one is added back, so a setting with or without "/" gives
  // the same base for publicBaseURL.
  addresses.googleCloudStoragePublicBase =
      webHost("TarnwickGoogleCloudStoragePublicBase", "https://storage.googleapis.com") + "/";
  addresses.s3PublicDomainSuffix = domainSuffix("TarnwickS3PublicDomainSuffix", ".amazonaws.com");
  addresses.azureBlobHostSuffix =
      domainSuffix("TarnwickAzureBlobHostSuffix", ".blob.core.windows.net");
  return addresses;
}

}  // namespace tarnwick
