#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string_view>

#include "Platform/FileProvider/FileProviderItemIdentifier.h"

namespace tarnwick {

// A provider that hands out an item's contents as they arrive, and from anywhere in them,
// besides the whole-file fetch: the drive host reads files this way, so a program gets its
// first bytes at once and a read far into a large file doesn't wait for all before it.
class ContentStreaming {
 public:
  virtual ~ContentStreaming() = default;
  // Hands the item's bytes from `offset` on (`length` of them, or to the end) to `sink` as
  // they arrive; `sink` returns false to stop. Throws the provider's errors (no such item,
  // server unreachable …) and CancellationError when `stop` or `sink` ends it.
  virtual void streamContents(const platform::FileProviderItemIdentifier& identifier,
                              int64_t offset, std::optional<int64_t> length,
                              const std::function<bool(std::string_view)>& sink,
                              std::stop_token stop) = 0;
};

}  // namespace tarnwick
