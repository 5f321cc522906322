// S3 change events to drive paths: whatever the body says, a path names an item inside the
// drive's root: no empty, "." or ".." piece, no leading or trailing "/".
//
// The text up to the first newline is the connection's root path. The rest is a message body
// when it begins with "{"; otherwise its first line is the bucket and the rest the object key
// of a well-formed event.
#include <string>

#include "App/S3Events/S3ChangeEvents.h"
#include "FuzzSupport.h"

namespace {

void checkInsideTheRoot(const std::string& path) {
  size_t start = 0;
  while (true) {
    auto slash = path.find('/', start);
    auto piece = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    FUZZ_CHECK(!piece.empty() && piece != "." && piece != "..");
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = textOf(data, size);
  auto newline = text.find('\n');
  if (newline == std::string_view::npos) return 0;
  auto root = tarnwick::S3ChangeEvents::rootComponents(text.substr(0, newline));
  auto rest = text.substr(newline + 1);
  std::string body;
  if (!rest.empty() && rest.front() == '{') {
    body = std::string(rest);
  } else {
    auto split = rest.find('\n');
    if (split == std::string_view::npos) return 0;
    // Texts that are no UTF-8 can't be a JSON string.
    auto bucket = tarnwick::JSON(std::string(rest.substr(0, split)));
    auto key = tarnwick::JSON(std::string(rest.substr(split + 1)));
    try {
      body =
          tarnwick::JSON{{"detail-type", "Object Created"},
                         {"detail", {{"bucket", {{"name", bucket}}}, {"object", {{"key", key}}}}}}
              .dump();
    } catch (const std::exception&) {
      return 0;
    }
  }
  for (const auto& path : tarnwick::S3ChangeEvents::changedPaths(body, root))
    checkInsideTheRoot(path);
  return 0;
}
