#include "DriveHost/UploadProof.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "DriveHost/DriveItems.h"
#include "FileProvider/RemoteEvidence.h"
#include "Platform/Foundation/UniformType.h"

namespace tarnwick {

using namespace drive;

namespace {

// A try's note of what it sent ("<kind>:<hex>"), as its kind and value.
std::optional<std::pair<std::string, std::string>> splitHash(const std::string& sent) {
  auto colon = sent.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == sent.size()) return std::nullopt;
  return std::pair{sent.substr(0, colon), sent.substr(colon + 1)};
}

// Whether a name is one the remote or the drive gives a file beside `asked` when that name
// was taken ("<base> 2.<ext>", "<base> (Conflict …).<ext>").
bool isBeside(const std::string& name, const std::string& asked) {
  return name != asked && name.starts_with(platform::deletingPathExtension(asked) + " ");
}

}  // namespace

UploadProof::UploadProof(ExtensionClient& client)
    : client_(client), evidence_(dynamic_cast<RemoteEvidence*>(&client.extension())) {}

UploadProof::Sending UploadProof::describe(const std::filesystem::path& contents,
                                           std::stop_token stop) {
  Sending sending;
  struct stat info {};
  if (::stat(contents.c_str(), &info) != 0)
    throw std::system_error(errno, std::system_category(), "A copy can’t be read");
  sending.size = static_cast<int64_t>(info.st_size);
  if (evidence_)
    if (auto kind = evidence_->hashKind(stop))
      sending.hash = *kind + ":" + evidence_->localHash(contents, *kind, stop);
  return sending;
}

bool UploadProof::isOwn(const Item& remote, const DriveOperation& earlier, std::stop_token stop) {
  auto sent = splitHash(earlier.sentHash);
  if (!remote || !sent || !evidence_ || !earlier.sentSize ||
      remote->documentSize() != earlier.sentSize || isFolderItem(*remote))
    return false;
  auto hash = evidence_->remoteHash(remote->itemIdentifier(), sent->first, stop);
  return hash && *hash == sent->second;
}

bool UploadProof::stillHolds(const DriveOperation& earlier, const std::filesystem::path& contents,
                             std::stop_token stop) {
  auto sent = splitHash(earlier.sentHash);
  return sent && evidence_ && evidence_->localHash(contents, sent->first, stop) == sent->second;
}

UploadProof::Item UploadProof::findOwn(const DriveOperation& op, const Identifier& parent,
                                       const std::string& name, std::stop_token stop) {
  if (op.sentHash.empty() || !op.sentSize || !evidence_) return nullptr;
  // The name is asked for by itself: a listing may miss an entry renamed while it is read.
  Item own = evidence_->itemNamed(parent, name, stop);
  if (own && !isOwn(own, op, stop)) own = nullptr;
  std::vector<Item> extra;
  for (const auto& item : client_.list(parent, stop)) {
    if (!isBeside(item->filename(), name) || !isOwn(item, op, stop)) continue;
    if (own)
      extra.push_back(item);
    else
      own = item;
  }
  for (const auto& item : extra) {
    hostLog().notice("“" + item->filename() + "” was sent twice; the second goes");
    client_.remove(item->itemIdentifier(), platform::FileProviderItemVersion{}, {}, stop);
  }
  return own;
}

}  // namespace tarnwick
