/*
 * Sorts a captured exception by its type and hands back the one the system should see. Platform
 * errors pass nearly untouched, network errors share one code, and engine errors are judged by
 * status and text, where the first test that holds decides.
 */
#include "FileProvider/FileProviderErrorMapping.h"

#include "Platform/FileProvider/FileProviderError.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/Text.h"
#include "Shared/RcloneError.h"

namespace tarnwick {

namespace {

using platform::CocoaError;
using platform::FileProviderError;

bool speaksOfUnreachableServer(const RcloneError& error) {
  return error.anyMessage([](std::string_view text) {
    return platform::caseInsensitiveContainsAny(
        text, {"dial tcp", "connection refused", "no such host", "i/o timeout",
               "network is unreachable", "engine"});
  });
}

FileProviderError mapped(const RcloneError& error) {
  // Missing first: an error can look both missing and refused, and a missing item must not
  // send the user to sign in again.
  if (error.isNotFound()) return FileProviderError(FileProviderError::noSuchItem);
  if (error.isAccessDenied()) return FileProviderError(FileProviderError::notAuthenticated);
  // Status 0 is enough whatever the text says. Otherwise the text decides, so status 500 with
  // "dial tcp" in a message also becomes serverUnreachable.
  if (error.status() == 0 || speaksOfUnreachableServer(error))
    return FileProviderError(FileProviderError::serverUnreachable);
  return FileProviderError::cocoa(CocoaError::fileWriteUnknown, error.message());
}

}  // namespace

std::exception_ptr fileProviderError(std::exception_ptr error) {
  // A null pointer must not reach rethrow_exception, so it leaves first.
  if (!error) return error;
  try {
    std::rethrow_exception(error);
  } catch (const FileProviderError& known) {
    if (known.domain() == FileProviderError::fileProviderDomain) return error;
    // A cancel can arrive as this error or as the CocoaError caught below; both leave as the same
    // FileProviderError.
    if (known.domain() == FileProviderError::cocoaDomain &&
        known.code() == CocoaError::userCancelled)
      return std::make_exception_ptr(FileProviderError::cocoa(CocoaError::userCancelled));
    return error;
  } catch (const CocoaError& cocoa) {
    if (cocoa.code() == CocoaError::userCancelled)
      return std::make_exception_ptr(FileProviderError::cocoa(CocoaError::userCancelled));
    return error;
  } catch (const platform::URLError&) {
    return std::make_exception_ptr(FileProviderError(FileProviderError::serverUnreachable));
  } catch (const RcloneError& engine) {
    return std::make_exception_ptr(mapped(engine));
  } catch (...) {
    return error;
  }
}

}  // namespace tarnwick
