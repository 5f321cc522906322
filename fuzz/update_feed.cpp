// Release feeds as the update check reads them: a feed never yields a page that is not an
// https address with a host, and the newest release is newer than the running version.
#include "App/Updates/UpdateFeed.h"
#include "FuzzSupport.h"
#include "Platform/Foundation/URL.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<tarnwick::UpdateItem> items;
  try {
    items = tarnwick::parseUpdateFeed(textOf(data, size));
  } catch (const tarnwick::UpdateFeedError&) {
    return 0;
  }
  for (const auto& item : items) {
    FUZZ_CHECK(!item.version.empty());
    if (!item.infoURL) continue;
    auto url = tarnwick::platform::URL::parseAbsolute(*item.infoURL);
    FUZZ_CHECK(url && url->scheme() == "https" && !url->host().empty());
  }
  if (auto newest = tarnwick::newestUpdate(items, "1.0"))
    FUZZ_CHECK(tarnwick::compareVersions(newest->version, "1.0") > 0);
  return 0;
}
