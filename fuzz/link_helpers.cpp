// The pieces links are made of: engine configuration values and item paths.
#include "FileProvider/Links.h"
#include "FuzzSupport.h"
#include "Platform/Foundation/URL.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = textOf(data, size);
  auto encoded = tarnwick::Links::encodePath(text);
  for (unsigned char c : encoded) FUZZ_CHECK(c > 0x20 && c < 0x7F);
  FUZZ_CHECK(encoded.empty() ||
             tarnwick::platform::URL::parseAbsolute("https://cdn.example.com/" + encoded));
  tarnwick::Links::configValue(tarnwick::JSON{{"endpoint", std::string(text)}}, "endpoint");
  return 0;
}
