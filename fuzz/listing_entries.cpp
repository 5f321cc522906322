// The engine's folder listings ("operations/list") and their modification times.
#include "FuzzSupport.h"
#include "Platform/Foundation/JSON.h"
#include "Shared/RemoteEntry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = textOf(data, size);
  tarnwick::RemoteEntry::parseModTime(text);
  auto reply = tarnwick::platform::parseJSON(text);
  if (!reply) return 0;
  const tarnwick::JSON* list = tarnwick::platform::member(*reply, "list");
  if (!list || !list->is_array()) return 0;
  for (const auto& item : *list) {
    for (std::optional<std::string_view> parent :
         {std::optional<std::string_view>("dir"), std::optional<std::string_view>()}) {
      auto entry = tarnwick::RemoteEntry::make(item, parent);
      if (entry) FUZZ_CHECK(entry->size >= 0);
    }
  }
  return 0;
}
