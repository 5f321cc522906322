#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/Progress.h"
#include "Shared/RcloneDaemon.h"
#include "Shared/RemoteEntry.h"

namespace tarnwick {

// File work on one engine remote: a connection's storage below its root folder. A plain value,
// made whenever needed; every operation is one or a few engine commands through `daemon`.
// Paths are relative to `root`, "/"-separated, without a leading "/"; the empty path is the
// root itself. Every operation blocks its worker thread and throws the engine client's errors
// (RcloneError, the transport's errors, CancellationError when `stop` asks to stop).
struct RemoteFS {
  std::string remote;  // the engine remote's name: the connection's id
  std::string root;    // the folder inside the remote; outer "/" do not matter
  std::shared_ptr<RcloneDaemon> daemon;
  // What "now" is when a listing judges how old a partial upload is; the system's clock
  // when none is given.
  std::shared_ptr<platform::Clock> clock = nullptr;

  // The engine's name for a path: "<remote>:" followed by root and path joined with "/",
  // with every "/" stripped from both ends (inner ones stay). Throws Error when `remote` is
  // empty or holds ":" or "/", which the engine would not read as a configured remote.
  std::string fsString(std::string_view path) const;

  // The folder's direct children, in the engine's order. Names stay as the engine reports
  // them, even those that could not name a local file: whoever makes a local path checks it.
  std::vector<RemoteEntry> list(const std::string& path, std::stop_token stop = {}) const;
  // One item, or nothing when the engine knows none there. The root is answered without
  // asking the engine. The entry's name (and so the end of its path) is the engine's, which
  // may differ in letter case from `path`.
  std::optional<RemoteEntry> stat(const std::string& path, std::stop_token stop = {}) const;
  // The same answer as stat, for a name that is often free (a new file's, a rename's
  // target): on stores that keep files and folders in one set of names, asking for a file of
  // that name and then for a folder spares the engine's stat its listing of the whole folder
  // around a name it can't find.
  std::optional<RemoteEntry> lookUp(const std::string& path, std::stop_token stop = {}) const;
  void mkdir(const std::string& path, std::stop_token stop = {}) const;
  // What an upload may take the place of when the storage holds a file under its name.
  struct Guard {
    enum class Kind {
      any,       // whatever is there
      nothing,   // a new file: never another's, made meanwhile
      expected,  // a save: only the version it began from
    };
    Kind kind = Kind::any;
    // expected: whether the file there is that version.
    std::function<bool(const RemoteEntry& there)> isExpected;
    // nothing: where the file goes instead when the name was taken meanwhile; none, and the
    // upload fails with TargetTaken.
    std::function<std::string(std::stop_token)> elsewhere;
  };
  // The storage holds a file under the upload's name that its guard doesn't let it replace.
  // Nothing of the upload is left on the storage.
  class TargetTaken : public Error {
   public:
    explicit TargetTaken(std::string path);
    const std::string& path() const { return path_; }

   private:
    std::string path_;
  };

  // Copies through an engine job, with an entry in the transfer log that is always closed
  // before an error reaches the caller. `progress` follows the bytes; cancelling it stops the
  // copy (CocoaError userCancelled). Where the storage writes files in place (see
  // writesInPlace), the bytes go to a hidden name beside the target first, one no other upload
  // uses (another computer's, or an earlier try's), and are moved over the target once
  // complete: an interrupted or refused upload never leaves the target torn or empty, and two
  // uploads to one name never mix. The move honours `guard`: a new file's moves only where no
  // file is (an engine move that skips an existing target), and what this upload moved there is
  // known by its hidden name being gone; a save's only over the version it began from, looked at
  // just before the move. On other storage the guard is looked at before the upload begins.
  // Returns the path the file landed at (another than `remotePath` only through `elsewhere`).
  std::string upload(const std::filesystem::path& localFile, const std::string& remotePath,
                     std::shared_ptr<platform::Progress> progress, std::stop_token stop,
                     const Guard& guard) const;
  // The same, replacing whatever is there.
  std::string upload(const std::filesystem::path& localFile, const std::string& remotePath,
                     std::shared_ptr<platform::Progress> progress = nullptr,
                     std::stop_token stop = {}) const;
  void download(const std::string& remotePath, const std::filesystem::path& localFile,
                std::shared_ptr<platform::Progress> progress = nullptr,
                std::stop_token stop = {}) const;
  // The file's bytes from `offset` on (`length` of them, or to the end), handed to `sink` as
  // they arrive; `sink` returns false to stop. A read of a whole file is a download in the
  // transfer log.
  void stream(const std::string& remotePath, int64_t offset, std::optional<int64_t> length,
              const std::function<bool(std::string_view)>& sink, std::stop_token stop = {}) const;
  void moveFile(const std::string& source, const std::string& destination,
                std::stop_token stop = {}) const;
  // Moves a folder with everything in it, empty folders included; also a change of letter
  // case only. The clean-up afterwards is best-effort.
  void moveDirectory(const std::string& source, const std::string& destination,
                     std::stop_token stop = {}) const;
  // Deletes a folder with everything in it.
  void purge(const std::string& path, std::stop_token stop = {}) const;
  void deleteFile(const std::string& path, std::stop_token stop = {}) const;
  // Used and total bytes of the storage; each absent when the service does not say.
  std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>> about(
      std::stop_token stop = {}) const;

  // Asks the storage the smallest question there is, whether a name this system never uses
  // holds a file, only to learn that it answers. Returns when it answered, whatever the
  // answer; throws the engine client's error when it didn't. Its time-out is short: it is
  // asked again and again while the storage can't be reached.
  void probe(std::stop_token stop = {}) const;

  // The kinds of hash the storage keeps of its files, in the engine's names ("md5", "sha1", …),
  // the strongest common one first; empty when it keeps none. Asked of the engine once per
  // remote.
  std::vector<std::string> hashTypes(std::stop_token stop = {}) const;
  // The storage's hash of the file at the path, in lower-case hexadecimal; none when it has
  // none of that kind for it (an object uploaded in parts, say) or nothing is there.
  std::optional<std::string> hash(const std::string& path, const std::string& type,
                                  std::stop_token stop = {}) const;
  // The same hash of a local file, as the storage would compute it.
  std::string localHash(const std::filesystem::path& file, const std::string& type,
                        std::stop_token stop = {}) const;

  // Every file and folder below the root in one engine request, each with the engine's
  // "Path" as its path, in the engine's order.
  std::vector<RemoteEntry> listRecursive(std::stop_token stop = {}) const;
  // A download that leaves no trace in the transfer log (thumbnails). Stopping `stop` stops
  // the engine's copy and waits for it to end, so nothing is still written to `localFile`
  // afterwards; a copy that ends stopped throws CancellationError.
  void fetchCopy(const std::string& remotePath, const std::filesystem::path& localFile,
                 std::stop_token stop = {}) const;

  // Whether the storage's uploads write into the target as the bytes arrive (local disks,
  // SFTP, FTP, SMB, and wrappers of them), so that an interrupted one leaves a torn file;
  // object stores and the cloud drives make the new version only when it is complete. Asked
  // of the engine once per remote; when the engine can't tell, it is taken to write in place.
  bool writesInPlace(std::stop_token stop = {}) const;
  // A hidden name beside `remotePath` for one upload to go to first where the storage writes in
  // place: new for every call, so no two uploads ever share one. Such names never show in
  // listings. A listing removes the partials it meets that no upload of this process writes and
  // that have not been written to for some minutes (see isLeftoverPartial): those an upload left
  // when it was cut short (its program stopped, its save was dropped or kept aside) or that
  // moved away from their target with a folder.
  static std::string partialUploadPath(const std::string& remotePath);
  static bool isPartialUploadName(std::string_view name);

 private:
  RcloneDaemon& engine() const;
  // A partial upload, by its exact name, that has not been written to for long enough to be
  // taken for one left behind.
  bool isLeftoverPartial(const RemoteEntry& entry) const;
  // Asks the engine to remove each (paths below the root) unless an upload of this process
  // writes it; never fails, and never waits for the removal.
  void removeLeftoverPartials(const std::vector<std::string>& paths, std::stop_token stop) const;
  // Moves an upload's partial to the target as `guard` allows; the path it went to.
  std::string moveIntoPlace(const std::string& partial, std::string target, const Guard& guard,
                            std::stop_token stop) const;
  // A file at the path, asked without listing its folder; none when no file is there.
  std::optional<RemoteEntry> statFile(const std::string& path, std::stop_token stop) const;
  // Asks the engine to remove an upload's own partial; never fails.
  void removePartial(const std::string& path) const;
  // Removes the partials this process's uploads to the remote left behind, where it can now.
  void removePartialsLeft(std::stop_token stop) const;
  void transfer(bool isUpload, JSON parameters, const std::string& remotePath,
                std::shared_ptr<platform::Progress> progress, std::stop_token stop) const;
  std::optional<std::string> backendType(const std::string& remoteName, int depth,
                                         std::stop_token stop) const;
};

}  // namespace tarnwick
