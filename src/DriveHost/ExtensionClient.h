#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Platform/FileProvider/FileProviderReplicatedExtension.h"

namespace tarnwick {

// The drive host's blocking view of one provider: each call starts the provider's entry
// point and waits for its completion, rethrowing the error it completes with. Called from
// the file-system threads and the host's own workers, never from the main queue.
class ExtensionClient {
 public:
  using Item = platform::FileProviderItemPointer;
  using Identifier = platform::FileProviderItemIdentifier;

  explicit ExtensionClient(std::shared_ptr<platform::FileProviderReplicatedExtension> extension);

  // Each call stops the provider's work (through its progress) when `stop` asks to stop,
  // and waits a moment for it to end; one that doesn't end then is left to itself, and the
  // call throws CancellationError.
  Item item(const Identifier& identifier, std::stop_token stop = {});
  // The downloaded file (the host takes it over) and the item it belongs to.
  std::pair<std::filesystem::path, Item> fetch(const Identifier& identifier,
                                               std::stop_token stop = {});
  Item create(Item itemTemplate, const std::optional<std::filesystem::path>& contents,
              platform::FileProviderCreateItemOptions options = {}, std::stop_token stop = {});
  Item modify(Item item, platform::FileProviderItemFields fields,
              const std::optional<std::filesystem::path>& contents, std::stop_token stop = {});
  void remove(const Identifier& identifier, const platform::FileProviderItemVersion& baseVersion,
              platform::FileProviderDeleteItemOptions options = {}, std::stop_token stop = {});

  // Every item of one container, all pages. Stops the provider's listing and waiting for it
  // when `stop` asks to stop (CancellationError) or `timeout` seconds have passed
  // (std::system_error ETIMEDOUT). `remembered`, when given, is set when the provider could
  // not reach its remote and handed over what the container held when last listed.
  std::vector<Item> list(const Identifier& container, std::stop_token stop = {},
                         std::optional<double> timeout = std::nullopt, bool* remembered = nullptr);

  struct Changes {
    std::vector<Item> updated;
    std::vector<Identifier> deleted;
    platform::FileProviderSyncAnchor anchor;
  };
  // The working set's changes from `anchor` on, asking again while more are coming; stops
  // as list() does.
  Changes changes(const platform::FileProviderSyncAnchor& anchor, std::stop_token stop = {});
  std::optional<platform::FileProviderSyncAnchor> currentAnchor(const Identifier& container);

  platform::FileProviderReplicatedExtension& extension() { return *extension_; }

 private:
  std::shared_ptr<platform::FileProviderReplicatedExtension> extension_;
};

}  // namespace tarnwick
