// The engine's backend catalogue ("config/providers") and the presets made from it.
#include "App/Setup/BackendInfo.h"
#include "App/Setup/Preset.h"
#include "FuzzSupport.h"
#include "Platform/Foundation/JSON.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto reply = tarnwick::platform::parseJSON(textOf(data, size));
  if (!reply || !reply->is_array()) return 0;
  std::map<std::string, tarnwick::BackendInfo> backends;
  for (const auto& item : *reply) {
    tarnwick::BackendInfo backend(item);
    backends.emplace(backend.name, backend);
  }
  for (const auto& preset : tarnwick::Preset::all(backends)) {
    preset.brand();
    preset.iconAsset();
  }
  return 0;
}
