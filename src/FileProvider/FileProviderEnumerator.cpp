#include "FileProvider/FileProviderEnumerator.h"

#include <stdexcept>

namespace tarnwick {

namespace {

[[noreturn]] void notBuiltYet(const char* what) {
  throw std::logic_error(std::string("FileProviderEnumerator::") + what + " is not built yet");
}

}  // namespace

FileProviderEnumerator::FileProviderEnumerator(std::optional<std::string> path,
                                               std::shared_ptr<ProviderContext> context)
    : path(std::move(path)), context(std::move(context)) {}

FileProviderEnumerator::~FileProviderEnumerator() = default;

void FileProviderEnumerator::invalidate() {
  notBuiltYet("invalidate");
}
void FileProviderEnumerator::enumerateItems(
    std::shared_ptr<platform::FileProviderEnumerationObserver>, platform::FileProviderPage) {
  notBuiltYet("enumerateItems");
}
void FileProviderEnumerator::enumerateChanges(std::shared_ptr<platform::FileProviderChangeObserver>,
                                              platform::FileProviderSyncAnchor) {
  notBuiltYet("enumerateChanges");
}
void FileProviderEnumerator::currentSyncAnchor(
    std::function<void(std::optional<platform::FileProviderSyncAnchor>)>) {
  notBuiltYet("currentSyncAnchor");
}
void FileProviderEnumerator::enumerateItems(ProviderContext&, const std::string&,
                                            platform::FileProviderEnumerationObserver&,
                                            platform::Date, std::stop_token) {
  notBuiltYet("enumerateItems");
}
void FileProviderEnumerator::enumerateChanges(ProviderContext&,
                                              platform::FileProviderChangeObserver&,
                                              std::stop_token) {
  notBuiltYet("enumerateChanges");
}
platform::FileProviderSyncAnchor FileProviderEnumerator::syncAnchorNow(const platform::Clock&) {
  notBuiltYet("syncAnchorNow");
}
void FileProviderEnumerator::start(std::function<void(std::stop_token)>) {
  notBuiltYet("start");
}

}  // namespace tarnwick
