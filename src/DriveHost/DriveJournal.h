#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "DriveHost/JournalFiles.h"

namespace tarnwick {

// One change made in a drive that the remote has not taken yet.
struct DriveOperation {
  enum class Kind { create, upload, move, remove };

  uint64_t sequence = 0;  // the order in which they were made, and are carried out
  Kind kind = Kind::upload;
  // The provider's identifier of the item, or one made here until its create lands.
  std::string item;
  // create, move: the folder it goes into; upload, remove: the folder it is in.
  std::string parent;
  // create, move: its name there; upload, remove: its name.
  std::string name;
  bool folder = false;
  // create of a file, upload: its copy, a name inside the cache folder.
  std::string file;
  // upload: the content version its changes began from; remove of a file: the version that
  // was deleted. Empty when not known.
  std::string base;
  // move: where it was.
  std::string fromParent;
  std::string fromName;
  // move: what the item shows until the move lands.
  std::optional<int64_t> size;
  std::optional<double> modified;
  // create of a file, upload: its copy holds writes of a handle that was never flushed or
  // closed; a program's save still under way, which a later run keeps aside.
  bool unfinished = false;
  // create of a file, upload: a try began sending this many bytes, so its upload may be on
  // the remote without the host having heard so. None until a try begins.
  std::optional<int64_t> sentSize;
  // The hash of what that try sent ("<kind>:<hex>", of the kind the remote keeps); empty where
  // the remote keeps none. A file on the remote is this change's own upload only when its hash
  // is this one: its size and date prove nothing.
  std::string sentHash;
  // create, renamed onto its name here: it takes the name also where the remote holds a
  // file there that this host never showed, which is kept beside it, as a move does.
  bool replaces = false;
  int attempts = 0;

  bool operator==(const DriveOperation&) const = default;
};

// The journal of one drive's operations, "journal" in the drive's folder: a line of JSON for
// each record, appended as operations are made, changed and finished, so that a host that
// stops at any moment leaves every change it accepted to its next run. The records of one
// change share a line: read whole or not at all. Texts are kept byte for byte, also names
// that aren't UTF-8. When finished records pile up, the file is rewritten with the live
// operations only (atomically, and durably). What is appended survives a crash of the
// machine once sync() returned. Not thread-safe: its owner serialises the calls.
class DriveJournal {
 public:
  struct Record {
    enum class Kind { operation, finished, landed };
    Kind kind = Kind::operation;
    DriveOperation operation;  // operation: made or changed (the sequence names it)
    uint64_t sequence = 0;     // finished
    std::string from, to;      // landed: a local identifier and the provider's for it
    bool operator==(const Record&) const = default;
  };

  // Through `files` (the disk's own when none).
  explicit DriveJournal(std::filesystem::path domainDirectory,
                        std::shared_ptr<JournalFiles> files = nullptr);
  ~DriveJournal();
  DriveJournal(const DriveJournal&) = delete;
  DriveJournal& operator=(const DriveJournal&) = delete;

  // The operations an earlier run left, in order, including the pending uploads that older
  // hosts kept in "pending.json" (taken over). Lines that can't be read are skipped and
  // logged; the others stand. Call once, before anything is written.
  std::vector<DriveOperation> load();

  // Each throws std::system_error when the record can't be written (a full disk, say); the
  // journal then holds what it held before.
  void write(const DriveOperation& operation);
  void finish(uint64_t sequence);
  void landed(const std::string& from, const std::string& to);
  // The records of one change, as one unit: all of them, or (when it throws) none.
  void write(const std::vector<Record>& records);
  // Makes what was written so far survive a crash of the machine: the records, the journal's
  // own entry in the drive's folder, and the entries in Cache/ of the copies they name
  // (not the copies' bytes: syncCopy). Throws when the disk fails to.
  void sync();
  // Makes the bytes of a copy the records name survive a crash of the machine. Touches
  // nothing of the journal's own, so it needs no serialising with the other calls.
  void syncCopy(int fd) const;

  // Something the earlier run wrote couldn't be read: every copy in the cache may be what a
  // user saved, so none is thrown away.
  bool keepsEveryCopy() const { return damaged_; }
  // The next unused sequence number.
  uint64_t nextSequence() const { return nextSequence_; }
  const std::filesystem::path& path() const { return path_; }

  // One line (without its line feed) and back; decode gives nothing for a line that isn't
  // one of ours. Encoding never fails.
  static std::string encode(const Record& record);
  static std::optional<Record> decode(std::string_view line);
  // The same for a line that may hold a change's several records.
  static std::string encode(const std::vector<Record>& records);
  static std::optional<std::vector<Record>> decodeUnit(std::string_view line);
  // The live operations after the records of a journal's text, in order.
  static std::vector<DriveOperation> replay(std::string_view text);
  // Whether a name can be the copy of an operation: plain lower-case hexadecimal, so a
  // journal can never point outside the cache folder.
  static bool isCopyName(std::string_view file);

 private:
  static void apply(std::map<uint64_t, DriveOperation>& live, const Record& record);
  void append(const std::vector<Record>& records);
  void compact();

  std::filesystem::path path_;
  std::filesystem::path legacyPath_;
  std::shared_ptr<JournalFiles> files_;
  int fd_ = -1;
  std::map<uint64_t, DriveOperation> live_;
  uint64_t nextSequence_ = 1;
  size_t finishedSinceCompaction_ = 0;
  bool damaged_ = false;
  // What sync() has to make durable besides the records: the journal's entry in the drive's
  // folder (a file the journal made itself may not be in it yet), and entries in Cache/ of
  // copies named since it last did.
  bool entryDurable_ = false;
  bool copiesNamed_ = false;
};

}  // namespace tarnwick
