#include "Platform/CloudSync/CloudDatabase.h"

namespace tarnwick::platform {

void CloudRecord::set(const std::string& key, Value value) {
  fields_[key] = std::move(value);
  changed_.insert(key);
}

const CloudRecord::Value* CloudRecord::field(const std::string& key) const {
  auto found = fields_.find(key);
  return found == fields_.end() ? nullptr : &found->second;
}

std::optional<std::string> CloudRecord::string(const std::string& key) const {
  const auto* value = field(key);
  if (!value || !std::holds_alternative<std::string>(*value)) return std::nullopt;
  return std::get<std::string>(*value);
}

std::optional<Date> CloudRecord::date(const std::string& key) const {
  const auto* value = field(key);
  if (!value || !std::holds_alternative<Date>(*value)) return std::nullopt;
  return std::get<Date>(*value);
}

void CloudRecord::setEncrypted(const std::string& key, std::string bytes) {
  encrypted_[key] = std::move(bytes);
  changed_.insert(key);
}

std::optional<std::string> CloudRecord::encrypted(const std::string& key) const {
  auto found = encrypted_.find(key);
  if (found == encrypted_.end()) return std::nullopt;
  return found->second;
}

}  // namespace tarnwick::platform
