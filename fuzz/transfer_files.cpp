// A transfer file of the container, written by either program.
#include "FuzzSupport.h"
#include "Shared/TransferLog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto transfers = tarnwick::Transfer::decodeList(textOf(data, size));
  if (!transfers) return 0;
  std::string written;
  try {
    written = tarnwick::Transfer::encodeList(*transfers);
  } catch (const std::exception&) {
    return 0;
  }
  FUZZ_CHECK(tarnwick::Transfer::decodeList(written).has_value());
  return 0;
}
