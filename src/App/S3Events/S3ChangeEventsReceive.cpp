// Receiving change events from a queue and marking the folders they touch.
#include <algorithm>
#include <set>

#include "App/S3Events/S3ChangeEvents.h"
#include "FileProvider/ItemIndex.h"
#include "Platform/FileProvider/FileProviderIdentifiers.h"

namespace tarnwick {

using namespace platform;

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The key as S3 writes it into form-encoded texts: "+" for a blank, "%XX" for other bytes.
// Nothing when an escape is malformed or the bytes are not UTF-8.
std::optional<std::string> formDecoded(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      result.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      int high = hexValue(text[i + 1]), low = hexValue(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      result.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      result.push_back(c);
    }
  }
  if (decodedUTF8(result) != result) return std::nullopt;
  return result;
}

std::string parentOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

}  // namespace

S3ChangeEvents::RootComponents S3ChangeEvents::rootComponents(std::string_view rootPath) {
  RootComponents pieces;
  size_t start = 0;
  while (start <= rootPath.size()) {
    size_t slash = rootPath.find('/', start);
    if (slash == std::string_view::npos) slash = rootPath.size();
    if (slash > start) pieces.emplace_back(rootPath.substr(start, slash - start));
    start = slash + 1;
  }
  return pieces;
}

std::optional<std::string> S3ChangeEvents::drivePath(std::string_view key, std::string_view bucket,
                                                     const RootComponents& root) {
  auto pieces = rootComponents(std::string(bucket) + "/" + std::string(key));
  // S3 keys may hold "." and ".." pieces; as drive paths they would name the root's parents.
  if (std::any_of(pieces.begin(), pieces.end(),
                  [](const std::string& piece) { return piece == "." || piece == ".."; })) {
    logger().notice("A change to <private> was skipped: its key holds \".\" or \"..\"");
    return std::nullopt;
  }
  if (root.size() >= pieces.size() || !std::equal(root.begin(), root.end(), pieces.begin()))
    return std::nullopt;
  std::string path;
  for (size_t i = root.size(); i < pieces.size(); ++i)
    path += (i > root.size() ? "/" : "") + pieces[i];
  return path;
}

std::vector<std::string> S3ChangeEvents::changedPaths(std::string_view body,
                                                      const RootComponents& root) {
  auto event = parseJSON(body);
  if (!event) return {};
  const JSON* detail = member(*event, "detail");
  if (!detail || !detail->is_object()) return {};
  const JSON* bucket = member(*detail, "bucket");
  const JSON* object = member(*detail, "object");
  if (!bucket || !bucket->is_object() || !object || !object->is_object()) return {};
  auto bucketName = stringMember(*bucket, "name");
  auto key = stringMember(*object, "key");
  if (!bucketName || !key) return {};

  std::vector<std::string> candidates{*key};
  if (auto decoded = formDecoded(*key); decoded && *decoded != *key) candidates.push_back(*decoded);
  std::vector<std::string> paths;
  for (const auto& candidate : candidates)
    if (auto path = drivePath(candidate, *bucketName, root)) paths.push_back(*path);
  return paths;
}

bool S3ChangeEvents::applyChanges(const std::vector<AWSClient::Message>& messages,
                                  const RootComponents& root, ItemIndex& index,
                                  const FileProviderDomain& domain, const Services& services) {
  std::set<std::string> folders;
  for (const auto& message : messages) {
    bool deleted = message.body.find("\"Object Deleted\"") != std::string::npos;
    for (const auto& path : changedPaths(message.body, root)) {
      auto parent = parentOf(path);
      folders.insert(parent);
      // A folder that went with its last object must leave its own parent's listing too.
      if (deleted && !parent.empty()) folders.insert(parentOf(parent));
    }
  }
  if (folders.empty()) return true;

  // Marks in an index that lives only in this process would never reach the drive host.
  if (index.isInMemory()) return false;
  {
    std::lock_guard guard(index.lock());
    ItemIndex::Transaction transaction(index);
    if (!transaction.isOpen()) return false;
    for (const auto& folder : folders)
      if (!index.execute("INSERT OR IGNORE INTO changed (path) VALUES (?)", {folder})) return false;
    if (!transaction.commit()) return false;
  }

  auto registry = services.fileProvider ? services.fileProvider : FileProviderService::shared();
  try {
    if (auto manager = registry ? registry->manager(domain) : nullptr)
      manager->signalEnumerator(std::string(workingSetContainerItemIdentifier));
  } catch (const std::exception&) {
    // The marks stay in the index; the drive host takes them at its next pass.
  }
  return true;
}

void S3ChangeEvents::receive(const Connection& connection, const AWSClient& client,
                             const Queue& queue, const Services& services, std::stop_token stop) {
  ItemIndex index(connection.id);
  FileProviderDomain domain(connection.id, connection.displayName);
  auto root = rootComponents(connection.rootPath);
  auto& clock = services.clock ? *services.clock : *Clock::system();
  const std::string aliveKey = "s3.events.alive." + connection.id;

  while (!stop.stop_requested()) {
    auto messages = client.receiveMessages(queue.url, queue.region, stop);
    {
      // A loop that was stopped meanwhile must not stamp over the 0 written for it; what it
      // received comes again to the next loop.
      std::lock_guard lock(aliveLock());
      if (stop.stop_requested()) return;
      services.sharedDefaults->set(aliveKey, clock.now().secondsSince1970);
    }
    if (messages.empty()) continue;
    if (!applyChanges(messages, root, index, domain, services)) {
      // Left in the queue, the messages come back once SQS hides them no longer.
      logger().notice(connection.id + ": couldn't mark the changed folders in " + queue.region +
                      "; they come again");
      continue;
    }
    std::vector<std::string> receipts;
    for (const auto& message : messages) receipts.push_back(message.receipt);
    client.deleteMessages(receipts, queue.url, queue.region, stop);
  }
}

}  // namespace tarnwick
