#include "Platform/FileProvider/FileProviderError.h"

#include "Platform/Foundation/LocalizedText.h"

namespace tarnwick::platform {

namespace {

std::string standardDescription(const std::string& domain, int code) {
  if (domain == FileProviderError::fileProviderDomain) {
    switch (code) {
      case FileProviderError::notAuthenticated:
        return tableText("The server didn’t accept the sign-in.");
      case FileProviderError::filenameCollision:
        return tableText("An item with this name already exists.");
      case FileProviderError::syncAnchorExpired:
        return tableText("The list of changes has expired.");
      case FileProviderError::serverUnreachable: return tableText("The server can’t be reached.");
      case FileProviderError::noSuchItem: return tableText("The item doesn’t exist.");
      case FileProviderError::directoryNotEmpty: return tableText("The folder isn’t empty.");
      case FileProviderError::providerNotFound: return tableText("The drive isn’t registered.");
      case FileProviderError::excludedFromSync: return tableText("This item isn’t synchronised.");
    }
  } else if (domain == FileProviderError::cocoaDomain) {
    switch (code) {
      case 512: return tableText("The file couldn’t be saved.");
      case 3072: return tableText("The operation was cancelled.");
      case 3328: return tableText("The requested operation isn’t supported.");
    }
  }
  return tableText("The operation couldn’t be completed. (%@ error %@.)", domain,
                   std::to_string(code));
}

std::string describe(const std::string& domain, int code,
                     const FileProviderError::UserInfo& userInfo) {
  auto found = userInfo.find(std::string(FileProviderError::localizedDescriptionKey));
  return found != userInfo.end() ? found->second : standardDescription(domain, code);
}

}  // namespace

FileProviderError::FileProviderError(Code code)
    : FileProviderError(std::string(fileProviderDomain), code) {}

FileProviderError::FileProviderError(std::string domain, int code, UserInfo userInfo)
    : Error(describe(domain, code, userInfo)),
      domain_(std::move(domain)),
      code_(code),
      userInfo_(std::move(userInfo)) {}

FileProviderError FileProviderError::cocoa(int code) {
  return FileProviderError(std::string(cocoaDomain), code);
}

FileProviderError FileProviderError::cocoa(int code, std::string description) {
  return FileProviderError(std::string(cocoaDomain), code,
                           {{std::string(localizedDescriptionKey), std::move(description)}});
}

}  // namespace tarnwick::platform
