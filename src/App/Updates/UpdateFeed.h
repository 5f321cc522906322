#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Foundation/Error.h"

namespace tarnwick {

// Versions as release feeds write them: runs of digits compare as numbers, runs of letters as
// pre-release marks ("1.0b2" < "1.0rc1" < "1.0" < "1.0.1"), separators only separate, and
// trailing zero parts change nothing ("1.2" == "1.2.0"). Negative, zero or positive like
// strcmp.
int compareVersions(std::string_view a, std::string_view b);

// One release announced by the feed.
struct UpdateItem {
  std::string version;         // the build version compared against ours
  std::string displayVersion;  // what the user is shown; the version when the feed gives none
  std::string title;
  // The web page where the user gets the release; only https addresses with a host are kept.
  std::optional<std::string> infoURL;
  bool operator==(const UpdateItem&) const = default;
};

// A feed that cannot be used: not XML, not a release feed, or nothing readable in it.
class UpdateFeedError : public Error {
 public:
  using Error::Error;
};

// Reads a release feed (an RSS channel whose items carry "sparkle:version" and
// "sparkle:shortVersionString", as elements or as attributes of the enclosure, and a "link" to
// the release's page). Items without a version are skipped. Throws UpdateFeedError when the
// text is not such a feed.
std::vector<UpdateItem> parseUpdateFeed(std::string_view xml);

// The newest item that is newer than `currentVersion`; nothing when there is none.
std::optional<UpdateItem> newestUpdate(const std::vector<UpdateItem>& items,
                                       std::string_view currentVersion);

// "<base>/appcast.xml" with exactly one "/" between the base and the file name.
std::string updateFeedAddress(std::string_view base);

}  // namespace tarnwick
