// The saved connection list (connections.json), as another machine or a damaged disk left it.
#include "FuzzSupport.h"
#include "Platform/Foundation/Error.h"
#include "Shared/Connection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto connections = tarnwick::Connection::decodeList(textOf(data, size));
  if (!connections) return 0;
  // What was read is written back in a form that reads again as the same list.
  std::string written;
  try {
    written = tarnwick::Connection::encodeList(*connections);
  } catch (const tarnwick::Error&) {
    return 0;  // a text that can't be encoded is refused with an error, never half-written
  }
  auto again = tarnwick::Connection::decodeList(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *connections);
  return 0;
}
