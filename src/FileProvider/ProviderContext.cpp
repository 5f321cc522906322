#include "FileProvider/ProviderContext.h"

#include <stdexcept>

namespace tarnwick {

namespace {

[[noreturn]] void notBuiltYet(const char* what) {
  throw std::logic_error(std::string("ProviderContext::") + what + " is not built yet");
}

}  // namespace

const platform::Logger& enumeratorLog() {
  static const platform::Logger instance("app.tarnwick", "enumerate");
  return instance;
}

ProviderContext::ProviderContext(Connection connection, Options options)
    : fs{connection.id, connection.rootPath,
         options.daemon ? options.daemon : RcloneDaemon::shared().shared_from_this()},
      index(connection.id),
      rootName(connection.displayName),
      connection(std::move(connection)),
      clock_(options.clock ? options.clock : platform::Clock::system()) {
  markListed("");
}

ProviderContext::~ProviderContext() {
  waitForSweep();
}

void ProviderContext::setOnChanges(std::function<void()> callback) {
  std::lock_guard guard(onChangesLock_);
  onChanges_ = std::move(callback);
}

void ProviderContext::writeStarted() {
  std::lock_guard guard(lock);
  ++writesRunning;
}

void ProviderContext::writeEnded() {
  std::lock_guard guard(lock);
  --writesRunning;
  ++writesFinished;
}

std::shared_ptr<const FileProviderItem> ProviderContext::item(const std::string&, std::stop_token) {
  notBuiltYet("item");
}
std::shared_ptr<const FileProviderItem> ProviderContext::makeItem(const RemoteEntry&) {
  notBuiltYet("makeItem");
}
std::vector<platform::FileProviderItemPointer> ProviderContext::makeItems(
    const std::vector<RemoteEntry>&, const std::string&) {
  notBuiltYet("makeItems");
}
void ProviderContext::noteNewest(std::optional<platform::Date>, const std::string&) {
  notBuiltYet("noteNewest");
}
std::vector<platform::FileProviderItemPointer> ProviderContext::folderItems(
    const std::set<std::string>&) {
  notBuiltYet("folderItems");
}
bool ProviderContext::isIndexed(const std::string&) {
  notBuiltYet("isIndexed");
}
void ProviderContext::markListed(const std::string& path) {
  index.markListed(path);
}
std::vector<std::string> ProviderContext::foldersDueForCheck() {
  notBuiltYet("foldersDueForCheck");
}
ProviderContext::Changes ProviderContext::recheckFolders(std::stop_token) {
  notBuiltYet("recheckFolders");
}
ProviderContext::Changes ProviderContext::takeChanges(std::size_t) {
  notBuiltYet("takeChanges");
}
double ProviderContext::sweepInterval() {
  notBuiltYet("sweepInterval");
}
bool ProviderContext::scheduleSweep() {
  notBuiltYet("scheduleSweep");
}
bool ProviderContext::beginSweep(double) {
  notBuiltYet("beginSweep");
}
void ProviderContext::sweepWholeDrive(std::stop_token) {
  notBuiltYet("sweepWholeDrive");
}
ProviderContext::KnownItems ProviderContext::knownItems() {
  notBuiltYet("knownItems");
}
ProviderContext::Changes ProviderContext::applySweep(const std::vector<RemoteEntry>&,
                                                     const KnownItems&, std::int64_t,
                                                     platform::Date) {
  notBuiltYet("applySweep");
}
void ProviderContext::waitForSweep() {
  std::lock_guard guard(sweepTaskLock_);
  if (sweepTask_.joinable() && sweepTask_.get_id() != std::this_thread::get_id()) sweepTask_.join();
}
ProviderContext::Changes ProviderContext::crawl(std::stop_token) {
  notBuiltYet("crawl");
}
bool ProviderContext::beginCrawl() {
  notBuiltYet("beginCrawl");
}
bool ProviderContext::isUsableName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace tarnwick
