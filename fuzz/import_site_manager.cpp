// FileZilla's site manager file chosen for import, and its encoded remote folders.
#include "App/Import/ImportSource.h"
#include "FuzzSupport.h"
#include "Platform/Foundation/Text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tarnwick::platform::isValidUTF8;
  auto text = textOf(data, size);
  for (const auto& candidate : tarnwick::ImportSource::siteManagerCandidates(text)) {
    FUZZ_CHECK(!candidate.name.empty() && isValidUTF8(candidate.name));
    FUZZ_CHECK(isValidUTF8(candidate.summary) && isValidUTF8(candidate.rootPath));
    FUZZ_CHECK(isValidUTF8(candidate.secret));
    for (const auto& [key, value] : candidate.parameters) FUZZ_CHECK(isValidUTF8(value));
    FUZZ_CHECK(candidate.parameters.contains("host"));
  }
  FUZZ_CHECK(isValidUTF8(tarnwick::ImportSource::decodeRemoteDir(text)));
  std::string_view cursor = text;
  auto before = cursor.size();
  auto number = tarnwick::ImportSource::readNumber(cursor);
  FUZZ_CHECK(number ? cursor.size() < before : cursor.size() <= before);
  return 0;
}
