#include "Shared/RemoteFS.h"

namespace tarnwick {

std::string RemoteFS::fsString(std::string_view path) const {
  std::string joined = root.empty() ? std::string(path) : root + "/" + std::string(path);
  auto first = joined.find_first_not_of('/');
  if (first == std::string::npos) return remote + ":";
  auto last = joined.find_last_not_of('/');
  return remote + ":" + joined.substr(first, last - first + 1);
}

}  // namespace tarnwick
