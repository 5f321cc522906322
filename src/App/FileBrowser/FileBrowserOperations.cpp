// The browser's work on workers: copies between this computer and the remote, and changes to
// the remote tree.
#include <algorithm>
#include <fstream>

#include "App/FileBrowser/FileBrowserFormat.h"
#include "App/FileBrowser/FileBrowserModel.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/Text.h"
#include "Platform/Foundation/UUID.h"
#include "Shared/Localization.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

constexpr auto privateFile = fs::perms::owner_read | fs::perms::owner_write;
constexpr auto executeBits = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;

// Removes a folder however the step that made it ends.
class FolderCleanup {
 public:
  explicit FolderCleanup(fs::path folder) : folder_(std::move(folder)) {}
  ~FolderCleanup() { FileBrowserWork::removeTemporaryItem(folder_); }
  FolderCleanup(const FolderCleanup&) = delete;
  FolderCleanup& operator=(const FolderCleanup&) = delete;

 private:
  fs::path folder_;
};

fs::path makeCopyFolder(const fs::path& parent) {
  auto folder = parent / platform::makeUUID();
  if (!platform::createDirectories(folder))
    throw Error(localized("The folder “%@” couldn’t be made.", folder.string()));
  return folder;
}

[[noreturn]] void throwFileError(const fs::filesystem_error& error, const std::string& name) {
  throw Error(localized("“%@” couldn’t be copied: %@", name, error.code().message()));
}

// The first bytes of a file, to tell what opening it would do.
std::string head(const fs::path& file) {
  std::ifstream stream(file, std::ios::binary);
  std::string bytes(4096, '\0');
  stream.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(stream.gcount(), 0)));
  return bytes;
}

// Copies a dropped folder into the staging folder: folders and regular files, each private to
// the user. Symbolic links and special files stay behind.
void stageFolder(const fs::path& source, const fs::path& staged) {
  if (!platform::createDirectories(staged))
    throw Error(localized("The folder “%@” couldn’t be made.", staged.string()));
  for (fs::recursive_directory_iterator it(source), end; it != end; ++it) {
    auto target = staged / it->path().lexically_relative(source);
    if (it->is_symlink()) {
      it.disable_recursion_pending();
    } else if (it->is_directory()) {
      if (!platform::createDirectories(target))
        throw Error(localized("The folder “%@” couldn’t be made.", target.string()));
    } else if (it->is_regular_file()) {
      fs::copy_file(it->path(), target);
      fs::permissions(target, privateFile, fs::perm_options::replace);
    }
  }
}

}  // namespace

RemoteFS FileBrowserWork::fs() const {
  return RemoteFS{connection.id, std::string(platform::trimmedOf(connection.rootPath, "/")),
                  daemon};
}

void FileBrowserWork::removeTemporaryItem(const fs::path& url) {
  std::error_code ignored;
  fs::remove_all(url, ignored);
}

std::optional<bool> FileBrowserWork::isCaseInsensitive(std::stop_token stop) const {
  try {
    auto& engine = daemon ? *daemon : RcloneDaemon::shared();
    auto reply = engine.call("operations/fsinfo", JSON{{"fs", fs().fsString("")}}, 60, stop);
    const JSON* features = platform::member(reply, "Features");
    if (!features) return std::nullopt;
    return platform::boolMember(*features, "CaseInsensitive");
  } catch (const platform::CancellationError&) {
    throw;
  } catch (...) {
    return std::nullopt;
  }
}

fs::path FileBrowserWork::downloadToFolder(const RemoteEntry& entry, const fs::path& folder,
                                           const FileBrowserOperation& operation) const {
  if (auto problem = localNameProblem(entry.name)) throw Error(*problem);
  auto copyFolder = makeCopyFolder(folder);
  auto copy = copyFolder / entry.name;
  try {
    fs().download(entry.path, copy, operation.transferProgress(entry.size), operation.stopToken());
    // Whatever the server said, a copy never runs as a program.
    fs::permissions(copy, privateFile, fs::perm_options::replace);
  } catch (...) {
    removeTemporaryItem(copyFolder);
    throw;
  }
  return copy;
}

fs::path FileBrowserWork::downloadToTemporary(const RemoteEntry& entry,
                                              const FileBrowserOperation& operation) const {
  return downloadToFolder(entry, copies / temporaryCopiesFolder, operation);
}

void FileBrowserWork::downloadAndOpen(const RemoteEntry& entry,
                                      const FileBrowserOperation& operation) const {
  if (auto problem = localNameProblem(entry.name)) throw Error(*problem);
  auto remote = fs();
  // The server's time before the download: a change made while the copy is on its way is a
  // change the user has not seen, and the save-back must ask about it.
  std::optional<platform::Date> serverTime;
  if (auto found = remote.stat(entry.path, operation.stopToken())) serverTime = found->modTime;
  auto copy = downloadToFolder(entry, copies / openedCopiesFolder, operation);
  if (auto date = EditedFiles::modificationDate(copy)) EditedFiles::noteSentTime(copy, *date);

  if (mayRunPrograms(entry.name, head(copy))) {
    Alert alert{localized("Open “%@”?", entry.name),
                localized("This file can run programs on this computer. Open it only if you trust "
                          "where it came from."),
                {localized("Open"), localized("Cancel")},
                0};
    if (operation.ask(alert) != 0) {
      removeTemporaryItem(copy.parent_path());
      removeTemporaryItem(copy.parent_path().string() + ".sent");
      return;
    }
  }
  edits->track(copy, remote, entry.path, serverTime);
  try {
    opener->open(copy);
  } catch (const NoApplicationError& error) {
    // Nothing here opens the type: the user may still keep a copy of the file.
    Alert alert{error.description(),
                localized("You can download a copy and open it with an application of your "
                          "choice."),
                {localized("Download a Copy"), localized("Cancel")}};
    if (operation.ask(alert) == 0)
      operation.onMain([entry](FileBrowserModel& model) { model.download(entry, true); });
  }
}

std::optional<FileBrowserPreview> FileBrowserWork::downloadForPreview(
    const RemoteEntry& entry, const FileBrowserOperation& operation) const {
  using platform::UniformType;
  auto type = iconType(entry);
  bool picture = type.conforms(UniformType::image()) || type.conforms(UniformType::pdf());
  bool text = type.conforms(UniformType::text()) && type.identifier() != "public.rtf" &&
              entry.size <= textPreviewLimit;
  if (!picture && !text) {
    downloadAndOpen(entry, operation);
    return std::nullopt;
  }
  auto copy = downloadToTemporary(entry, operation);
  FolderCleanup cleanup(copy.parent_path());
  if (picture) {
    auto data = renderer->imageThumbnail(copy, previewEdge, operation.stopToken());
    if (!data) data = renderer->previewThumbnail(copy, previewEdge, operation.stopToken());
    if (!data)
      throw Error(
          localized("“%@” can’t be previewed: it couldn’t be read as a picture.", entry.name));
    return FileBrowserPreview{entry.name, FileBrowserPreview::Kind::image, std::move(*data)};
  }
  auto contents = platform::readFile(copy);
  if (!contents)
    throw Error(localized("“%@” can’t be previewed: it couldn’t be read.", entry.name));
  if (contents->size() > static_cast<std::size_t>(textPreviewLimit))
    contents->resize(static_cast<std::size_t>(textPreviewLimit));
  return FileBrowserPreview{entry.name, FileBrowserPreview::Kind::text,
                            platform::validUTF8(*contents)};
}

void FileBrowserWork::downloadCopy(const RemoteEntry& entry, const fs::path& destination,
                                   const FileBrowserOperation& operation) const {
  if (auto problem = localNameProblem(entry.name)) throw Error(*problem);
  // Beside the destination, so the last step is a rename within one file system.
  auto partial = destination.parent_path() / (".tarnwick-" + platform::makeUUID() + ".part");
  try {
    fs().download(entry.path, partial, operation.transferProgress(entry.size),
                  operation.stopToken());
    fs::permissions(partial, executeBits, fs::perm_options::remove);
    fs::rename(partial, destination);
  } catch (const fs::filesystem_error& error) {
    removeTemporaryItem(partial);
    throwFileError(error, destination.filename().string());
  } catch (...) {
    removeTemporaryItem(partial);
    throw;
  }
}

void FileBrowserWork::upload(const std::vector<fs::path>& urls, const std::string& folder,
                             const FileBrowserOperation& operation) const {
  for (const auto& url : urls) {
    operation.checkCancelled();
    operation.setText(localized("Uploading %@…", localItemName(url)));
    uploadItem(url, folder, operation);
  }
  operation.onMain([](FileBrowserModel& model) { model.reload(); });
}

void FileBrowserWork::uploadItem(const fs::path& url, const std::string& folder,
                                 const FileBrowserOperation& operation) const {
  auto name = localItemName(url);
  auto staging = makeCopyFolder(copies / temporaryCopiesFolder);
  FolderCleanup cleanup(staging);
  auto staged = staging / name;
  try {
    if (fs::is_directory(url)) {
      stageFolder(url, staged);
    } else {
      fs::copy_file(url, staged);
      fs::permissions(staged, privateFile, fs::perm_options::replace);
    }
  } catch (const fs::filesystem_error& error) {
    throwFileError(error, name);
  }

  auto remote = fs();
  auto target = joinRemotePath(folder, name);
  auto send = [&](const fs::path& file, const std::string& path) {
    std::error_code error;
    auto size = fs::file_size(file, error);
    remote.upload(file, path,
                  operation.transferProgress(error ? 0 : static_cast<std::int64_t>(size)),
                  operation.stopToken());
  };
  if (!fs::is_directory(staged)) {
    send(staged, target);
    return;
  }

  remote.mkdir(target, operation.stopToken());
  std::vector<std::string> relatives;
  for (fs::recursive_directory_iterator it(staged), end; it != end; ++it)
    relatives.push_back(it->path().lexically_relative(staged).generic_string());
  // Ascending order puts every folder before what is in it.
  std::sort(relatives.begin(), relatives.end());
  for (const auto& relative : relatives) {
    operation.checkCancelled();
    fs::path local = staged / relative;
    if (local.filename() == ".DS_Store") continue;
    std::string path = target;
    for (const auto& component : fs::path(relative))
      if (!component.empty()) path += "/" + component.string();
    if (fs::is_directory(local))
      remote.mkdir(path, operation.stopToken());
    else
      send(local, path);
  }
}

void FileBrowserWork::applyName(const FileBrowserNaming& naming, const std::string& folder,
                                const std::string& name,
                                const FileBrowserOperation& operation) const {
  auto remote = fs();
  auto stop = operation.stopToken();
  if (naming.kind == FileBrowserNaming::Kind::newFolder) {
    remote.mkdir(joinRemotePath(folder, name), stop);
  } else {
    const auto& entry = naming.entry;
    auto target = joinRemotePath(remoteParent(entry.path), name);
    // The same name again: nothing to move. (Moving a folder onto itself would end by removing
    // it when it is empty.)
    if (target == entry.path) return;
    // Another item under that name is replaced by the move; the engine finds it whatever
    // its letter case on a service that ignores case, and then answers with the item itself
    // for a change of case only.
    if (auto existing = remote.stat(target, stop); existing && existing->path != entry.path) {
      Alert alert{localized("Replace %@?", name),
                  localized("This folder already has an item named “%@”. Renaming replaces it, "
                            "and this can't be undone.",
                            existing->name),
                  {localized("Replace"), localized("Cancel")},
                  0};
      if (operation.ask(alert) != 0) return;
    }
    if (entry.isDir)
      remote.moveDirectory(entry.path, target, stop);
    else
      remote.moveFile(entry.path, target, stop);
  }
  operation.onMain([](FileBrowserModel& model) { model.reload(); });
}

void FileBrowserWork::deleteItem(const RemoteEntry& entry,
                                 const FileBrowserOperation& operation) const {
  auto remote = fs();
  if (entry.isDir)
    remote.purge(entry.path, operation.stopToken());
  else
    remote.deleteFile(entry.path, operation.stopToken());
  operation.onMain([](FileBrowserModel& model) { model.reload(); });
}

}  // namespace tarnwick
