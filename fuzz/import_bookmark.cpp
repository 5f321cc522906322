// A bookmark file (XML or binary property list) chosen for import.
#include "App/Import/ImportSource.h"
#include "FuzzSupport.h"
#include "Platform/Foundation/Text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tarnwick::platform::isValidUTF8;
  auto candidate = tarnwick::ImportSource::bookmarkCandidate(textOf(data, size));
  if (!candidate) return 0;
  FUZZ_CHECK(isValidUTF8(candidate->id) && isValidUTF8(candidate->name) &&
             isValidUTF8(candidate->summary) && isValidUTF8(candidate->rootPath));
  for (const auto& [key, value] : candidate->parameters) FUZZ_CHECK(isValidUTF8(value));
  // The root path never starts or ends with a separator.
  FUZZ_CHECK(!candidate->rootPath.starts_with("/") && !candidate->rootPath.ends_with("/"));
  FUZZ_CHECK(candidate->secret.empty() && candidate->secretName.has_value());
  FUZZ_CHECK(candidate->presetID.has_value() == !candidate->backend.empty());
  return 0;
}
