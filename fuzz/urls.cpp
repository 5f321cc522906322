// Addresses from settings, the engine and users; percent-encoding of names.
#include "FileProvider/Links.h"
#include "FuzzSupport.h"
#include "Platform/Foundation/URL.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = textOf(data, size);
  if (auto url = tarnwick::platform::URL::parse(text)) {
    url->scheme();
    url->host();
  }
  tarnwick::platform::URL::parseAbsolute(text);
  for (auto set : {tarnwick::platform::URLCharacterSet::pathAllowed,
                   tarnwick::platform::URLCharacterSet::queryAllowed})
    if (auto encoded = tarnwick::platform::addingPercentEncoding(text, set))
      FUZZ_CHECK(tarnwick::platform::URL::parse("https://h/" + *encoded).has_value() ||
                 encoded->empty());
  if (auto base = tarnwick::Links::normalizeBaseURL(text)) {
    auto url = tarnwick::platform::URL::parseAbsolute(*base);
    FUZZ_CHECK(url.has_value());
    FUZZ_CHECK(!url->host().empty());
  }
  return 0;
}
