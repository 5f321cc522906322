#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Platform/Foundation/Date.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tarnwick {

// The per-connection SQLite database that gives every remote item a stable identifier and
// keeps the drive host's bookkeeping between launches. The drive host and the application's
// S3 change listener open the same file from two processes; SQLite's locking (WAL, 5 s busy
// timeout) arbitrates between them, and `lock()` serialises every use of the connection
// inside one process.
//
// Paths are relative to the connection's root, "/"-separated, without a leading or trailing
// "/"; the root is the empty path and is never stored. Lengths handed to SQL count characters
// the way SQLite's substr() does, not bytes.
//
// Operations say whether they take the lock themselves or expect the caller to hold it; a
// caller holding it must not call one that takes it (the lock is not recursive).
class ItemIndex {
 public:
  // A prepared statement with its arguments bound. A statement that failed to prepare is
  // "missing": stepping it gives no row and running it reports failure.
  class Statement {
   public:
    Statement() = default;
    explicit Statement(sqlite3_stmt* handle) : handle_(handle) {}
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    ~Statement();

    explicit operator bool() const { return handle_ != nullptr; }
    // Advances to the next row; false at the end, on an error, or for a missing statement.
    bool step();
    // Steps to the end; true when the statement completed without an error.
    bool run();
    // SQLite's result code of the last step (SQLITE_ROW, SQLITE_DONE or an error).
    int result() const { return result_; }
    int columnCount() const;
    // A column of the current row as text; nothing for NULL. Real numbers come back in the
    // shortest form that reads back as the same double (SQLite's own text form keeps only
    // 15 digits, which would change stored times).
    std::optional<std::string> text(int column) const;
    // Makes the statement ready to run again with new text arguments.
    bool rebind(const std::vector<std::string>& arguments);

   private:
    friend class ItemIndex;
    sqlite3_stmt* handle_ = nullptr;
    int result_ = 0;
  };

  // Opens a multi-statement change; the caller holds the lock. A change that cannot be
  // committed is rolled back, and one left uncommitted is rolled back when this ends, so no
  // transaction stays open holding the write lock against the other process.
  class Transaction {
   public:
    enum class Mode {
      deferred,
      // Takes the write lock at once, waiting out the busy timeout. Needed when the change
      // reads before it writes: a reader's snapshot that went stale cannot become a writer,
      // and SQLite fails that upgrade at once instead of waiting.
      immediate
    };
    explicit Transaction(ItemIndex& index, Mode mode = Mode::deferred);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    // Whether "BEGIN" succeeded; when it did not, nothing of the change may be run.
    bool isOpen() const { return open_; }
    // "COMMIT"; on failure the change is rolled back. True when it was committed.
    bool commit();
    void rollback();

   private:
    ItemIndex& index_;
    bool open_ = false;
  };

  struct Child {
    std::string path;
    std::string identifier;
    bool operator==(const Child&) const = default;
  };

  // The direct-children query: a range on the unique index of items.path, then a per-row
  // test that nothing follows the prefix but a single name.
  static constexpr std::string_view childRowsStatement =
      "SELECT path, id FROM items WHERE path >= ? AND path < ? "
      "AND instr(substr(path, ?), '/') = 0";

  // Opens "<connectionID>.sqlite" in the container's "Index" folder, or an in-memory
  // database when that fails or the id cannot be a file name. Never throws.
  explicit ItemIndex(const std::string& connectionID);
  ~ItemIndex();
  ItemIndex(const ItemIndex&) = delete;
  ItemIndex& operator=(const ItemIndex&) = delete;

  // Deletes a connection's database and its "-wal" and "-shm" companions; missing files and
  // failures are skipped silently. Makes sure the "Index" folder exists.
  static void removeFiles(const std::string& id);

  // Whether `id` can name the database file: a plain file-name component.
  static bool isUsableFileName(std::string_view id);

  std::mutex& lock() { return lock_; }
  // Whether the index runs on the in-memory fallback (identifiers last only this process).
  bool isInMemory() const;

  // --- These take the lock themselves.

  // The item's identifier, made and stored when the path is new. The root's is the root
  // container identifier. Nothing when no identifier could be stored.
  std::optional<std::string> identifier(const std::string& path);
  // The path of an identifier: the empty path for the root container; nothing for the
  // trash and working-set containers and for identifiers the index does not hold.
  std::optional<std::string> path(const std::string& identifier);
  std::vector<Child> children(const std::string& folder);
  std::vector<std::string> allPaths();
  void markListed(const std::string& path);
  // Only folders that were listed have a row to update.
  void markChecked(const std::string& path);
  // The same, stamped with a time of the caller's clock.
  void markListed(const std::string& path, platform::Date at);
  void markChecked(const std::string& path, platform::Date at);
  std::vector<std::string> crawlPaths(int limit);
  std::optional<std::string> meta(const std::string& key);
  void setMeta(const std::string& key, const std::string& value);
  // Reads and empties the queue of folders the application was told changed, in one
  // transaction. When that transaction fails the rows stay for the next call and nothing
  // is returned, so no folder is lost or handed out twice.
  std::vector<std::string> takeChanged();

  // --- These expect the caller to hold the lock.

  std::optional<std::string> identifierLocked(const std::string& path);
  // Gives every new non-empty path an identifier in one transaction; known paths keep theirs.
  void insertAll(const std::vector<std::string>& paths);
  // Moves `from` and everything under it to `to`, keeping identifiers; rows already at or
  // under `to` go first. Only items and dates follow.
  void renamePrefix(const std::string& from, const std::string& to);
  // Removes `path` and everything under it from items, folders and dates.
  void deletePrefix(const std::string& path);
  // The date to show for an item without its own: the newest date among a folder's
  // entries, else when the path was first seen (recorded now on the first call).
  platform::Date noteSeen(const std::string& path);
  // Stores a folder's newest entry date; true when the stored value changed. Never creates
  // a row.
  bool setNewest(const std::string& path, platform::Date date);
  std::unordered_map<std::string, std::string> versions();
  // Writes the versions that have a value and deletes those that have none.
  void saveVersions(const std::unordered_map<std::string, std::optional<std::string>>& changes);
  void enqueueCrawl(const std::vector<std::string>& paths);
  long long count();

  // Statement primitives for the other parts of the drive host; the caller holds the lock.
  // Arguments are bound as text to parameters 1, 2, …
  Statement prepare(std::string_view statement, const std::vector<std::string>& arguments);
  // Every row as (first column, second column or ""); NULL reads as "".
  std::vector<std::pair<std::string, std::string>> rows(std::string_view statement,
                                                        const std::vector<std::string>& arguments);
  // Prepares and runs a statement; true when it completed without an error.
  bool execute(std::string_view statement, const std::vector<std::string>& arguments = {});

 private:
  struct Argument;
  // The one place arguments are bound: resets the statement and binds them to 1, 2, …
  static bool bindAll(sqlite3_stmt* handle, std::span<const Argument> arguments);
  Statement prepareWith(std::string_view statement, std::initializer_list<Argument> arguments);
  bool deletePrefixChecked(const std::string& path);
  void open(const std::string& connectionID);
  bool isReadableAndWritable();
  void logFailure(std::string_view what) const;

  sqlite3* db_ = nullptr;
  std::mutex lock_;
};

// The number of characters SQLite's substr() and instr() count in a UTF-8 text.
long long sqliteCharacterCount(std::string_view text);

}  // namespace tarnwick
