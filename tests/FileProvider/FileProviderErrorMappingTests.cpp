/*
 * Checks how fileProviderError translates internal failures into errors the system understands.
 * One test feeds it a table of engine, network and cancellation errors and compares domain, code
 * and user info; mappedError unwraps each result for that. The other makes sure that errors it has
 * no translation for come back as the very same object.
 */
#include <gtest/gtest.h>

#include <functional>

#include "FileProvider/FileProviderErrorMapping.h"
#include "Platform/FileProvider/FileProviderError.h"
#include "Platform/Foundation/Error.h"
#include "Shared/RcloneError.h"

using namespace tarnwick;
using platform::FileProviderError;

namespace {

const std::string fileProviderDomain(FileProviderError::fileProviderDomain);
const std::string cocoaDomain(FileProviderError::cocoaDomain);

// Any other type is recorded as a failure and answered with a placeholder, so the remaining rows
// still run. The mapped pointer must not be null, as it is rethrown.
FileProviderError mappedError(std::exception_ptr error) {
  try {
    std::rethrow_exception(fileProviderError(std::move(error)));
  } catch (const FileProviderError& mapped) {
    return mapped;
  } catch (const std::exception& other) {
    ADD_FAILURE() << "not a File Provider error: " << other.what();
  }
  return FileProviderError("none", 0);
}

}  // namespace

TEST(FileProviderErrorMapping, EngineAndNetworkErrors) {
  struct Case {
    const char* label;
    std::exception_ptr error;
    std::string domain;
    int code;
    FileProviderError::UserInfo userInfo;
  };
  auto engine = [](int status, const char* message) {
    return std::make_exception_ptr(RcloneError(status, message));
  };
  const FileProviderError::UserInfo none;
  // Rows with two cues fix the precedence: 404 with "i/o timeout" is a missing item, not a lost
  // connection, and 403 with "directory not found" is a missing item, not a refused login. "Not
  // Found" and "Connection Refused" show that letter case in the message doesn't matter.
  const Case cases[] = {
      {"404 beats a timeout message", engine(404, "i/o timeout"), fileProviderDomain, -1005, none},
      {"message says not found", engine(500, "object Not Found"), fileProviderDomain, -1005, none},
      {"not found beats refused", engine(403, "directory not found"), fileProviderDomain, -1005,
       none},
      {"401 without a telling message", engine(401, "nope"), fileProviderDomain, -1000, none},
      {"refused in the text", engine(500, "oauth2: invalid_grant"), fileProviderDomain, -1000,
       none},
      {"no answer from the engine", engine(0, "The engine stopped"), fileProviderDomain, -1004,
       none},
      {"unreachable host", engine(500, "dial tcp: lookup of the host failed: no such host"),
       fileProviderDomain, -1004, none},
      {"refused connection", engine(502, "Connection Refused"), fileProviderDomain, -1004, none},
      {"other engine text",
       engine(500, "quota exceeded"),
       cocoaDomain,
       512,
       {{std::string(FileProviderError::localizedDescriptionKey), "quota exceeded"}}},
      {"transport failure",
       std::make_exception_ptr(platform::URLError(platform::URLError::timedOut, "timed out")),
       fileProviderDomain, -1004, none},
      {"cancelled transfer",
       std::make_exception_ptr(platform::CocoaError(platform::CocoaError::userCancelled,
                                                    "The transfer was cancelled.")),
       cocoaDomain, 3072, none},
      {"cancelled, already in the system's form",
       std::make_exception_ptr(FileProviderError::cocoa(3072, "cancelled")), cocoaDomain, 3072,
       none},
  };
  for (const auto& c : cases) {
    // Names the row in failure messages, since all rows share the same checks.
    SCOPED_TRACE(c.label);
    auto mapped = mappedError(c.error);
    EXPECT_EQ(mapped.domain(), c.domain);
    EXPECT_EQ(mapped.code(), c.code);
    // User info is filled for the generic error 512, where the engine's text is all there is to
    // tell; the other rows expect it empty.
    EXPECT_EQ(mapped.userInfo(), c.userInfo);
  }
  // The user reads the engine's cleaned text, never the engine's own wording about itself.
  auto cleaned = mappedError(engine(500, "rclone: internal failure"));
  EXPECT_EQ(cleaned.code(), 512);
  // Compared with RcloneError's own message, so the test holds however that class words the text.
  EXPECT_EQ(cleaned.description(), RcloneError(500, "rclone: internal failure").message());
}

TEST(FileProviderErrorMapping, KnownAndForeignErrorsPassUnchanged) {
  std::exception_ptr unchanged[] = {
      std::make_exception_ptr(FileProviderError(FileProviderError::noSuchItem)),
      std::make_exception_ptr(FileProviderError(fileProviderDomain, -1001, {{"k", "v"}})),
      std::make_exception_ptr(platform::CocoaError(platform::CocoaError::fileWriteUnknown, "disk")),
      std::make_exception_ptr(platform::CancellationError()),
      std::make_exception_ptr(std::runtime_error("other")),
      nullptr,
  };
  // Comparing exception pointers asks for the same exception object, so an equal copy would fail.
  // Null comes back as null.
  for (const auto& error : unchanged) EXPECT_EQ(fileProviderError(error), error);
}
