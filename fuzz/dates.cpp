// Dates in stored files and replies: what is read can be written back and read again.
#include "FuzzSupport.h"
#include "Platform/Foundation/Date.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto date = tarnwick::platform::parseISO8601(textOf(data, size));
  if (!date) return 0;
  auto written = tarnwick::platform::formatISO8601(*date);
  auto again = tarnwick::platform::parseISO8601(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->secondsSince1970 == date->secondsSince1970);
  return 0;
}
