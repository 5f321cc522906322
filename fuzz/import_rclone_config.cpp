// An rclone configuration file chosen for import, as any program or person may have left it.
#include "App/Import/ImportSource.h"
#include "FuzzSupport.h"
#include "Platform/Foundation/Text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tarnwick::platform::isValidUTF8;
  auto reading = tarnwick::ImportSource::rcloneConfigReading(textOf(data, size));
  // A file refused as a whole gives nothing, and says which line when it names one.
  if (reading.refusal) {
    FUZZ_CHECK(reading.candidates.empty());
    FUZZ_CHECK(reading.refusal->line <= size + 1);
  }
  for (const auto& candidate : reading.candidates) {
    // Names and values go to the engine as JSON and to the screen: well-formed text only.
    FUZZ_CHECK(isValidUTF8(candidate.id) && isValidUTF8(candidate.summary));
    for (const auto& [key, value] : candidate.parameters)
      FUZZ_CHECK(isValidUTF8(key) && isValidUTF8(value) && key != "type");
    FUZZ_CHECK(candidate.id == candidate.name && candidate.alreadyObscured);
    FUZZ_CHECK(!candidate.secretName && candidate.secret.empty());
  }
  return 0;
}
