// Error texts the engine replies with, and how they are classified.
#include "FuzzSupport.h"
#include "Shared/RcloneError.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  int status = (data[0] << 8 | data[1]) % 600;
  std::string message(textOf(data + 2, size - 2));
  tarnwick::RcloneError error(status, tarnwick::RcloneError::withoutErrorPrefix(message));
  error.isNotFound();
  error.isAccessDenied();
  error.isAuthExpired();
  error.isListBucketsDenied();
  return 0;
}
