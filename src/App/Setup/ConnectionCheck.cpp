// The last step of every setup: prove that the new remote opens, finding an Amazon S3
// bucket's region first when the form left it empty.

#include <algorithm>
#include <cctype>
#include <set>

#include "App/Setup/ConnectionSetup.h"
#include "Platform/Foundation/MainQueue.h"
#include "Platform/Foundation/Task.h"
#include "Platform/Foundation/Text.h"
#include "Platform/Foundation/URLSession.h"
#include "Shared/Localization.h"
#include "Shared/RcloneDaemon.h"
#include "Shared/RcloneError.h"

namespace tarnwick {

namespace {

// listTimeout bounds both the bucket listing and the final opening check, updateTimeout each of
// the two calls that put a found region to use, and probeTimeout a single bucket's HEAD request.
constexpr double listTimeout = 45;
constexpr double updateTimeout = 60;
constexpr double probeTimeout = 10;
// Each bucket costs one task and one request, so a longer listing is cut to its first 25 names and
// the region is judged from those alone.
constexpr std::size_t mostBuckets = 25;

// Steps run on their own threads, while the form's values, the phase and the field to fix belong
// to the main queue; this file reads and writes them only through here.
template <class F>
auto onMain(F&& fn) -> decltype(fn()) {
  return platform::MainQueue::shared().sync(std::forward<F>(fn));
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Empty pieces are dropped, so "/photos//2024/" gives "photos" and "2024", while "" and "/" give
// nothing. The first segment is the bucket.
std::vector<std::string> pathSegments(const std::string& path) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) segments.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return segments;
}

bool looksLikeIPv4(const std::string& name) {
  int parts = 0;
  std::size_t start = 0;
  while (start <= name.size()) {
    auto end = name.find('.', start);
    if (end == std::string::npos) end = name.size();
    if (end == start || end - start > 3) return false;
    for (auto i = start; i < end; ++i)
      if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
    ++parts;
    start = end + 1;
  }
  return parts == 4;
}

// The server turned the user name and password away (SSH, FTP, SMB, WebDAV wordings).
bool isRefusedLogin(const RcloneError& error) {
  return error.anyMessage([](std::string_view m) {
    return platform::caseInsensitiveContainsAny(
        m, {"unable to authenticate", "login incorrect", "logon failure", "logon_failure",
            "authentication failed", "401 unauthorized"});
  });
}

}  // namespace

// The basic form is searched before the advanced one, so a password field the user sees at once
// wins. With no password option there is no field to point at, and the failure is shown without
// one.
std::optional<std::string> ConnectionSetup::passwordField() const {
  for (bool advanced : {false, true})
    for (const auto& option : preset_.formOptions(backend_, advanced))
      if (option.isPassword) return option.name;
  return std::nullopt;
}

bool ConnectionSetup::isValidBucketName(const std::string& name) {
  if (name.size() < 3 || name.size() > 63) return false;
  // Spelled out instead of using isalnum, so upper case and bytes outside ASCII are refused
  // whatever the locale.
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(name.front()) || !alnum(name.back())) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (!alnum(c) && c != '-' && c != '.') return false;
    // A dot must stand between two letters or digits: this line refuses "a..b" and "a.-b", the
    // next one "a-.b". Two hyphens in a row, as in "a--b", are fine.
    if (c == '.' && i + 1 < name.size() && (name[i + 1] == '.' || name[i + 1] == '-')) return false;
    if (c == '-' && i + 1 < name.size() && name[i + 1] == '.') return false;
  }
  return !looksLikeIPv4(name);
}

std::optional<platform::URL> ConnectionSetup::probeURL(const std::string& scheme,
                                                       const std::string& host,
                                                       const std::string& bucket) {
  // The name becomes part of the address only once it is known to hold nothing but the
  // characters of a bucket name, so it can never add a host, a path or a query of its own.
  if (!isValidBucketName(bucket)) return std::nullopt;
  // A wildcard certificate covers a single label, so a dotted name in front of the host would fail
  // the TLS check. "photos" becomes part of the host with the path "/"; "my.photos" leaves the
  // host alone and becomes the path "/my.photos".
  bool pathStyle = bucket.find('.') != std::string::npos;
  std::string authority = pathStyle ? host : bucket + "." + host;
  std::string path = pathStyle ? "/" + bucket : "/";
  auto encoded = platform::addingPercentEncoding(scheme + "://" + authority + path,
                                                 platform::URLCharacterSet::queryAllowed);
  if (!encoded) return std::nullopt;
  auto url = platform::URL::parseAbsolute(*encoded);
  // The parsed address is compared with the pieces it was built from; if parsing read another
  // scheme or host out of the text, no request is made.
  if (!url || url->scheme() != scheme) return std::nullopt;
  // Probe hosts are names with an optional port, never bracketed addresses.
  auto hostName = host.substr(0, host.find(':'));
  auto expectedHost = pathStyle ? hostName : bucket + "." + hostName;
  if (url->host() != expectedHost) return std::nullopt;
  return url;
}

// Never throws: a bad name, a network failure and a cancellation all come back as no region. The
// caller has to check for cancellation itself.
std::optional<std::string> ConnectionSetup::probeRegion(const std::string& bucket,
                                                        std::stop_token stop) {
  auto url = probeURL(options_.probeScheme, options_.probeHost, bucket);
  if (!url) return std::nullopt;
  try {
    platform::URLRequest request;
    request.url = url->string();
    request.method = "HEAD";
    request.timeout = probeTimeout;
    auto& session = options_.probeSession ? *options_.probeSession : platform::URLSession::shared();
    auto response = session.send(request, stop);
    // Any reply with the header names the region, a refusal included.
    auto region = response.header("x-amz-bucket-region");
    if (!region || region->empty()) return std::nullopt;
    return region;
  } catch (...) {
    return std::nullopt;
  }
}

// Returns a text only when the buckets disagree. No text means either that one region was found
// and stored or that nothing was learnt; in both cases verifyAndFinish goes on to open the remote.
// Cancellation is thrown.
std::optional<std::string> ConnectionSetup::findBucketRegion(std::stop_token stop) {
  updatePhase(stop, Phase::working(localized("Finding your buckets' region…")));
  auto connection = onMain([&] { return this->connection(); });
  auto daemon = model_->daemon();

  std::vector<std::string> buckets;
  auto segments = pathSegments(connection.rootPath);
  if (!segments.empty()) {
    // A root such as "photos/2024" settles the bucket, so only "photos" is probed and no listing
    // is needed, which a key limited to one bucket might not be allowed.
    buckets.push_back(segments.front());
  } else {
    JSON reply;
    try {
      reply = daemon->call(
          "operations/list",
          JSON{{"fs", connection.id + ":"}, {"remote", ""}, {"opt", {{"dirsOnly", true}}}},
          listTimeout, stop);
    } catch (const platform::CancellationError&) {
      throw;
    } catch (...) {
      // Not reported here: verifyAndFinish lists the same remote next and words the failure for
      // the user.
      return std::nullopt;
    }
    const JSON* list = platform::member(reply, "list");
    if (!list || !list->is_array()) return std::nullopt;
    for (const auto& entry : *list) {
      // An entry that isn't an object abandons the whole lookup; an object without a text "Name"
      // is merely passed over.
      if (!entry.is_object()) return std::nullopt;
      if (auto name = platform::stringMember(entry, "Name")) buckets.push_back(*name);
    }
    if (buckets.size() > mostBuckets) buckets.resize(mostBuckets);
  }

  // All probes at once: the lookup waits about as long as the slowest one.
  std::vector<platform::Task<std::optional<std::string>>> probes;
  probes.reserve(buckets.size());
  for (const auto& bucket : buckets)
    probes.emplace_back(
        [this, bucket](std::stop_token probeStop) { return probeRegion(bucket, probeStop); });
  // Registered once the vector is complete, since the callback walks it from whichever thread
  // requests the stop. If the stop came earlier, the callback runs right here. Being declared
  // after the probes, it is also gone before they are destroyed.
  std::stop_callback cancelProbes(stop, [&] {
    for (auto& probe : probes) probe.cancel();
  });
  std::map<std::string, std::string> regions;
  // Waits for each probe in turn; probes[i] belongs to buckets[i], so neither list may change
  // order in between.
  for (std::size_t i = 0; i < probes.size(); ++i)
    if (auto region = probes[i].value()) regions[buckets[i]] = *region;
  // Cancelled probes look just like unanswered ones; without this check a cancelled lookup would
  // carry on as if no region had been found.
  platform::checkCancellation(stop);

  // Buckets that gave no answer have no say: two replies of "eu-west-1" and one failed probe leave
  // a single region, which is adopted.
  std::set<std::string> distinct;
  for (const auto& [bucket, region] : regions) distinct.insert(region);
  if (distinct.size() == 1) {
    auto region = *distinct.begin();
    // Stored through setValues so that the form's observers hear of it. A retry then finds the
    // region filled in and skips the lookup.
    onMain([&] {
      auto values = values_;
      values["region"] = region;
      setValues(std::move(values));
    });
    // The remote already exists without a region, so it is changed in place. A failure is dropped,
    // because the opening check that follows decides the outcome.
    try {
      daemon->call("config/update",
                   JSON{{"name", connection.id},
                        {"parameters", {{"region", region}}},
                        {"opt", {{"nonInteractive", true}}}},
                   updateTimeout, stop);
    } catch (const platform::CancellationError&) {
      throw;
    } catch (...) {
    }
    // Must follow the update: the engine keeps opened remotes in a cache, and the listing above
    // may have left one there that was opened without the region.
    try {
      daemon->call("fscache/clear", JSON::object(), updateTimeout, stop);
    } catch (const platform::CancellationError&) {
      throw;
    } catch (...) {
    }
    return std::nullopt;
  }
  if (distinct.size() > 1) {
    std::string joined;
    // The set is sorted, so the text reads the same on each try, such as "eu-west-1, us-east-1".
    for (const auto& region : distinct) joined += (joined.empty() ? "" : ", ") + region;
    return localized(
        "Your buckets are in different regions (%@). Choose a region, or enter one bucket under "
        "Folder or bucket.",
        joined);
  }
  return std::nullopt;
}

// Reached when the engine has no further question. Only an RcloneError from the opening check is
// turned into advice here; other exceptions travel up to run(), which shows them or, after a
// cancellation, drops them.
void ConnectionSetup::verifyAndFinish(std::stop_token stop) {
  bool needsRegion = onMain([&] {
    auto found = values_.find("region");
    return preset_.id == "s3" && (found == values_.end() || found->second.empty());
  });
  if (needsRegion) {
    if (auto text = findBucketRegion(stop)) {
      onMain([&] {
        // Checked in the same main-queue block that changes the phase, so a cancel made on that
        // queue can't slip in between and be painted over.
        if (stop.stop_requested()) throw platform::CancellationError();
        fieldToFix_ = "region";
        setPhaseNow(Phase::failed(*text));
      });
      return;
    }
  }
  updatePhase(stop, Phase::working(localized("Connecting to %@…", preset_.title)));
  auto connection = onMain([&] { return this->connection(); });
  // connection() trims the root of a new connection, but hands back an existing one as it was
  // stored, so slashes at the ends are taken off here too.
  std::string root = connection.rootPath;
  while (!root.empty() && root.front() == '/') root.erase(root.begin());
  while (!root.empty() && root.back() == '/') root.pop_back();
  try {
    // The reply is ignored; that the listing succeeds is the proof.
    model_->daemon()->call("operations/list",
                           JSON{{"fs", connection.id + ":" + root},
                                {"remote", ""},
                                {"opt", {{"noMimeType", true}, {"dirsOnly", true}}}},
                           listTimeout, stop);
  } catch (const RcloneError& error) {
    std::optional<std::string> field;
    std::string text;
    auto bucket = [&] {
      auto segments = pathSegments(connection.rootPath);
      return segments.empty() ? std::string() : segments.front();
    };
    // Goes by the backend, not the preset as the region lookup does, so other presets on the same
    // backend get the bucket messages too.
    bool s3 = backend_.name == "s3";
    // The engine reports a bucket that isn't there as the root directory not being found;
    // at a bucket's own root nothing else can be missing.
    bool noSuchBucket = error.anyMessage([&](std::string_view m) {
      // With the root "photos" a missing directory can only be the bucket. With "photos/2024" it
      // may be the folder, so that case falls through to the general message.
      return contains(m, "NoSuchBucket") || (s3 && pathSegments(connection.rootPath).size() == 1 &&
                                             contains(m, "directory not found"));
    });
    // The engine's AWS library words a refusal "AccessDenied: Access Denied" and its status
    // "status code: 403"; other stores write "StatusCode: 403".
    bool denied = error.anyMessage([](std::string_view m) {
      return platform::localizedCaseInsensitiveContains(m, "AccessDenied") ||
             contains(m, "StatusCode: 403") || contains(m, "status code: 403");
    });
    // Without a root the check lists the buckets, and the engine words a refused listing
    // without naming ListBuckets.
    bool listDenied = error.isListBucketsDenied() || (s3 && denied);
    if (listDenied && connection.rootPath.empty()) {
      field = "rootPath";
      text = localized(
          "This key can't list your buckets. Enter your bucket name under Folder or bucket, then "
          "try again.");
    } else if (s3 && !connection.rootPath.empty() && (noSuchBucket || denied)) {
      // A missing bucket takes precedence over a refusal when both match. Either text names only
      // the first segment, so "photos/2024" is reported as "photos".
      field = "rootPath";
      text =
          noSuchBucket
              ? localized("There's no bucket called “%@”. Check the name under Folder or bucket.",
                          bucket())
              : localized(
                    "This key can't open “%@”. Check the bucket name, and that the key is "
                    "allowed to use that bucket.",
                    bucket());
    } else {
      text = localized("Tarnwick couldn't open this connection:\n%@", error.message());
      // A refused password or sign-in: the password is what to type again.
      if (isRefusedLogin(error)) field = passwordField();
    }
    onMain([&] {
      if (stop.stop_requested()) throw platform::CancellationError();
      // Set before the phase changes, because setPhaseNow notifies observers at once. fixField()
      // later takes the field to find its page and focus it.
      if (field) fieldToFix_ = field;
      setPhaseNow(Phase::failed(text));
    });
    return;
  }
  // Only a remote that has just been opened gets here, so a new connection isn't added to the
  // model before it is known to work.
  finish(stop);
}

}  // namespace tarnwick
