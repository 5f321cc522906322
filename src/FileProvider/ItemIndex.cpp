/*
 * Maps item paths to lasting identifiers in SQLite and keeps tables of times, versions and queued
 * folders beside them. Opening tries a file, proves it with a read and a write lock, and otherwise
 * falls back to memory. Queries are compiled by prepareWith, which hands the arguments to bindAll
 * and returns a Statement that finalizes itself; without a database that Statement is missing, so
 * callers see no rows or a failed run. The public lookups and marks take the mutex, while the
 * later group assumes it is held. Changes that must land together run inside a Transaction, which
 * rolls back unless committed.
 */
#include "FileProvider/ItemIndex.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <system_error>

#include "Platform/FileProvider/FileProviderIdentifiers.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/UUID.h"
#include "Shared/SharedContainer.h"

namespace tarnwick {

namespace {

// Run in this order at each opening, with results ignored so that one failure doesn't stop the
// rest. The ALTER has to follow the CREATE of folders, which lacks the column even in a new file.
// UNIQUE on items.path does two jobs: it lets INSERT OR IGNORE skip known paths, and its index
// serves the range query in children().
constexpr const char* schema[] = {
    "PRAGMA journal_mode=WAL",
    // Each commit reaches the log file before it returns, so a crash of either program loses
    // nothing; only a crash of the machine may cost the newest commits, which the next listing
    // makes again. A flush to the disk per new file held every upload up behind a busy disk.
    "PRAGMA synchronous=NORMAL",
    "CREATE TABLE IF NOT EXISTS items (id TEXT PRIMARY KEY, path TEXT NOT NULL UNIQUE)",
    "CREATE TABLE IF NOT EXISTS folders (path TEXT PRIMARY KEY, checked REAL NOT NULL DEFAULT 0)",
    // Adds the column to files made before it existed; fails harmlessly on every later opening.
    "ALTER TABLE folders ADD COLUMN listed REAL NOT NULL DEFAULT 0",
    "CREATE TABLE IF NOT EXISTS crawl (path TEXT PRIMARY KEY)",
    "CREATE TABLE IF NOT EXISTS changed (path TEXT PRIMARY KEY)",
    "CREATE TABLE IF NOT EXISTS versions (path TEXT PRIMARY KEY, version TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS dates (path TEXT PRIMARY KEY, newest REAL, seen REAL NOT NULL)",
    // Each folder's last listing, for when the remote can't be reached.
    "CREATE TABLE IF NOT EXISTS listings (folder TEXT PRIMARY KEY, entries TEXT NOT NULL)",
};

constexpr int busyTimeoutMilliseconds = 5000;

// U+10FFFF, the largest code point: every text that begins with a prefix sorts below the
// prefix followed by it.
constexpr std::string_view lastCharacter = "\xF4\x8F\xBF\xBF";

const platform::Logger& logger() {
  static const platform::Logger instance("app.tarnwick", "index");
  return instance;
}

// Reads back what shortestText wrote. The whole text must be a number: "12x" stops at the x and
// gives nothing, as does the empty text that rows() returns for NULL.
std::optional<double> timeValue(const std::string& text) {
  if (text.empty()) return std::nullopt;
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string shortestText(double value) {
  // The longest shortest form of a double takes 24 characters, so 64 leaves ample room. No
  // terminator is written, hence the string is built from both ends.
  char buffer[64];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return error == std::errc() ? std::string(buffer, end) : std::to_string(value);
}

// The arguments of the prefix test "path = ? OR substr(path, 1, ?) = ?".
struct Prefix {
  // For "a/b" the length is "4" (three characters and the slash) and slashed is "a/b/". So "a/b/c"
  // matches, because its first four characters are "a/b/", while "a/bc" does not.
  explicit Prefix(const std::string& path)
      : path(path), length(std::to_string(sqliteCharacterCount(path) + 1)), slashed(path + "/") {}
  // A reference, not a copy: the path passed in has to outlive this object.
  const std::string& path;
  // Doubles as the start of the remainder in renamePrefix: substr("a/b/c", 4) is "/c", and for
  // "a/b" itself it is empty.
  std::string length;
  std::string slashed;
};

}  // namespace

// Byte lengths would cut at the wrong place once a path holds non-ASCII text: "é/" is three bytes
// (C3 A9 2F) but two characters, and substr() works in the latter.
long long sqliteCharacterCount(std::string_view text) {
  // SQLite steps over a lead byte and the continuation bytes after it; a stray continuation
  // byte counts as a character of its own.
  long long count = 0;
  for (size_t i = 0; i < text.size();) {
    auto byte = static_cast<unsigned char>(text[i++]);
    // Only a lead byte takes the continuation bytes after it along. ASCII and stray continuation
    // bytes are below 0xC0 and count alone.
    if (byte >= 0xC0)
      while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return count;
}

// --- Arguments

struct ItemIndex::Argument {
  // The constructors are implicit so that one braced list can mix texts and dates. Text is only
  // viewed, so the source must live until bindAll has returned.
  Argument(const std::string& value) : text(value) {}
  Argument(std::string_view value) : text(value) {}
  Argument(const char* value) : text(value) {}
  // Times are bound as doubles so they are stored exactly; SQLite's own reading of decimal
  // text is not guaranteed to give back the very same double.
  Argument(platform::Date date) : number(date.secondsSince1970), isNumber(true) {}

  std::string_view text;
  double number = 0;
  bool isNumber = false;
};

// Tries every argument even after one fails and returns false if any did. Serves both a fresh
// statement and one that has already run.
bool ItemIndex::bindAll(sqlite3_stmt* handle, std::span<const Argument> arguments) {
  // Resetting comes first because SQLite refuses to bind to a statement that is still in the
  // middle of its rows.
  sqlite3_reset(handle);
  // A reset keeps the old bindings; clearing them makes any parameter not given this time NULL
  // instead of a leftover from the previous run.
  sqlite3_clear_bindings(handle);
  bool bound = true;
  int position = 1;
  for (const auto& argument : arguments) {
    // SQLITE_TRANSIENT makes SQLite copy the text before the call returns, so the views in the
    // arguments need not outlast the binding.
    int result = argument.isNumber
                     ? sqlite3_bind_double(handle, position, argument.number)
                     : sqlite3_bind_text(handle, position, argument.text.data(),
                                         static_cast<int>(argument.text.size()), SQLITE_TRANSIENT);
    bound &= result == SQLITE_OK;
    ++position;
  }
  return bound;
}

// --- Statement

ItemIndex::Statement::Statement(Statement&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), result_(other.result_) {}

ItemIndex::Statement& ItemIndex::Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // Frees the statement held so far, which is why assigning an empty Statement ends a query
    // early. Finalizing null does nothing, so moved-from and missing statements need no special
    // case.
    sqlite3_finalize(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
    result_ = other.result_;
  }
  return *this;
}

ItemIndex::Statement::~Statement() {
  sqlite3_finalize(handle_);
}

bool ItemIndex::Statement::step() {
  if (!handle_) {
    // A missing statement leaves an error code here, so run() reports failure and result() can't
    // be mistaken for SQLITE_DONE.
    result_ = SQLITE_MISUSE;
    return false;
  }
  result_ = sqlite3_step(handle_);
  return result_ == SQLITE_ROW;
}

bool ItemIndex::Statement::run() {
  // Discards any rows. The loop also ends on an error, so only the final code tells completion
  // from failure.
  while (step()) {
  }
  return result_ == SQLITE_DONE;
}

int ItemIndex::Statement::columnCount() const {
  return handle_ ? sqlite3_column_count(handle_) : 0;
}

std::optional<std::string> ItemIndex::Statement::text(int column) const {
  if (!handle_) return std::nullopt;
  // The type has to be read before any value: after sqlite3_column_text has converted a column,
  // its reported type is undefined.
  switch (sqlite3_column_type(handle_, column)) {
    case SQLITE_NULL: return std::nullopt;
    case SQLITE_FLOAT: return shortestText(sqlite3_column_double(handle_, column));
    default: {
      // Fetch the text before its size: this call may convert the value, and sqlite3_column_bytes
      // then gives the length of the converted text. Integers come this way too, so COUNT(*)
      // arrives as decimal digits.
      auto bytes = reinterpret_cast<const char*>(sqlite3_column_text(handle_, column));
      if (!bytes) return std::nullopt;
      return std::string(bytes, static_cast<size_t>(sqlite3_column_bytes(handle_, column)));
    }
  }
}

bool ItemIndex::Statement::rebind(const std::vector<std::string>& arguments) {
  if (!handle_) return false;
  std::vector<Argument> bound(arguments.begin(), arguments.end());
  return bindAll(handle_, bound);
}

// --- Transaction

ItemIndex::Transaction::Transaction(ItemIndex& index, Mode mode) : index_(index) {
  // SQLite has no nested BEGIN, so a Transaction started while another is open on this connection
  // stays closed and its change is not run.
  open_ = index_.execute(mode == Mode::immediate ? "BEGIN IMMEDIATE" : "BEGIN");
  if (!open_) index_.logFailure("Could not begin a change");
}

ItemIndex::Transaction::~Transaction() {
  if (open_) rollback();
}

bool ItemIndex::Transaction::commit() {
  if (!open_) return false;
  bool committed = index_.execute("COMMIT");
  if (!committed) {
    // Logged before the rollback, whose own SQLite calls would replace the error message.
    index_.logFailure("Could not commit a change; it was rolled back");
    // A COMMIT that fails, for instance as busy, can leave the transaction open, so it has to be
    // ended explicitly.
    rollback();
  }
  open_ = false;
  return committed;
}

// Harmless to repeat: a nonzero autocommit flag means no transaction is open, and then no ROLLBACK
// is sent. Clearing open_ keeps the destructor from trying again.
void ItemIndex::Transaction::rollback() {
  // SQLite may already have rolled back on its own after some errors.
  if (index_.db_ && !sqlite3_get_autocommit(index_.db_)) index_.execute("ROLLBACK");
  open_ = false;
}

ItemIndex::Statement ItemIndex::prepareWith(std::string_view statement,
                                            std::initializer_list<Argument> arguments) {
  if (!db_) return {};
  sqlite3_stmt* handle = nullptr;
  // The size is passed along, so the statement text needs no terminating zero.
  if (sqlite3_prepare_v2(db_, statement.data(), static_cast<int>(statement.size()), &handle,
                         nullptr) != SQLITE_OK) {
    sqlite3_finalize(handle);
    return {};
  }
  bindAll(handle, std::span(arguments.begin(), arguments.size()));
  return Statement(handle);
}

ItemIndex::Statement ItemIndex::prepare(std::string_view statement,
                                        const std::vector<std::string>& arguments) {
  auto prepared = prepareWith(statement, {});
  if (prepared && !arguments.empty()) prepared.rebind(arguments);
  return prepared;
}

// The second column is read only if the statement has one. NULL and empty text look alike in the
// result, so callers that must tell them apart should use a Statement directly.
std::vector<std::pair<std::string, std::string>> ItemIndex::rows(
    std::string_view statement, const std::vector<std::string>& arguments) {
  std::vector<std::pair<std::string, std::string>> result;
  auto prepared = prepare(statement, arguments);
  bool twoColumns = prepared.columnCount() >= 2;
  while (prepared.step()) {
    result.emplace_back(prepared.text(0).value_or(""),
                        twoColumns ? prepared.text(1).value_or("") : std::string());
  }
  return result;
}

bool ItemIndex::execute(std::string_view statement, const std::vector<std::string>& arguments) {
  // The temporary Statement is finalized at the end of this expression, so nothing prepared here
  // is still active when a later COMMIT runs.
  return prepare(statement, arguments).run();
}

// sqlite3_errmsg describes the connection's latest failure, so call this before any other SQLite
// call on it.
void ItemIndex::logFailure(std::string_view what) const {
  logger().error(std::string(what) + ": " + (db_ ? sqlite3_errmsg(db_) : "no database"));
}

// --- Opening and closing

bool ItemIndex::isUsableFileName(std::string_view id) {
  // With "/", "." and ".." refused, the name cannot lead out of the index folder; a zero byte
  // would cut the name short when it is passed on as a C string.
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

ItemIndex::ItemIndex(const std::string& connectionID) {
  open(connectionID);
}

ItemIndex::~ItemIndex() {
  // Accepts null, and puts off the real close until any statement still alive has been finalized.
  sqlite3_close_v2(db_);
}

// Each failure on the way logs, closes and sets db_ back to null, and that null is what leads to
// the in-memory database further down. If that fails too, db_ stays null and the methods work with
// missing statements.
void ItemIndex::open(const std::string& connectionID) {
  if (isUsableFileName(connectionID)) {
    try {
      auto file = containerSubdirectory("Index") / (connectionID + ".sqlite");
      // SQLite creates files readable by everyone and gives its companions the database
      // file's permissions; made here first, all three stay private to the user.
      int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      // The descriptor only served to create the file. It is closed before SQLite opens it, since
      // closing any descriptor of a file drops the process's POSIX locks on that file.
      if (fd >= 0) ::close(fd);
      if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                          nullptr) != SQLITE_OK) {
        logFailure("Could not open the item index; using one in memory");
        // SQLite usually hands back a handle even when opening fails. It carries the error
        // message, so it is closed only after the logging.
        sqlite3_close_v2(db_);
        db_ = nullptr;
      }
    } catch (const std::exception& error) {
      logger().error(std::string("Could not open the item index; using one in memory: ") +
                     error.what());
      sqlite3_close_v2(db_);
      db_ = nullptr;
    }
  } else {
    logger().error("The connection id cannot name an item index file; using one in memory");
  }
  if (db_) {
    // Set before the schema runs, so that those statements already wait for the other process
    // instead of failing at once.
    sqlite3_busy_timeout(db_, busyTimeoutMilliseconds);
    for (const char* statement : schema) sqlite3_exec(db_, statement, nullptr, nullptr, nullptr);
    // A file can open and still refuse every read or write (a read-only folder leaves no room
    // for the write-ahead log): only a first query tells.
    if (!isReadableAndWritable()) {
      logFailure("Could not read or write the item index; using one in memory");
      sqlite3_close_v2(db_);
      db_ = nullptr;
    }
  }
  if (!db_ && sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                              nullptr) != SQLITE_OK) {
    logFailure("Could not open an item index in memory");
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
  // A database file has had its schema run above; only a fresh in-memory one still needs its
  // tables. The null test comes first because isInMemory() is also true without a database.
  if (!db_ || !isInMemory()) return;
  for (const char* statement : schema) sqlite3_exec(db_, statement, nullptr, nullptr, nullptr);
}

bool ItemIndex::isReadableAndWritable() {
  if (sqlite3_db_readonly(db_, "main") != 0) return false;
  // Fails as well when the schema could not create the table, so a file that opens but isn't a
  // usable database is turned down here.
  auto read = prepareWith("SELECT count(*) FROM items", {});
  if (!read.step()) return false;
  // Ends the read before asking for the write lock. With it still open, a snapshot gone stale
  // would make BEGIN IMMEDIATE report busy, which is taken below as proof that writing works.
  read = Statement();
  // Taking the write lock proves the log can be written; another process holding it proves
  // the same.
  int result = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  // Reached only after the busy timeout, so opening can take about five seconds while another
  // process writes.
  if (result == SQLITE_BUSY) return true;
  if (result != SQLITE_OK) return false;
  return sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool ItemIndex::isInMemory() const {
  if (!db_) return true;
  const char* file = sqlite3_db_filename(db_, "main");
  // SQLite gives a null or empty file name for a database in memory.
  return !file || !*file;
}

void ItemIndex::removeFiles(const std::string& id) {
  std::filesystem::path folder;
  try {
    // Asked for before the id is checked, so the folder is requested even when the id is unusable.
    folder = containerSubdirectory("Index");
  } catch (const std::exception&) {
    return;
  }
  if (!isUsableFileName(id)) return;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::error_code ignored;
    std::filesystem::remove(folder / (id + ".sqlite" + suffix), ignored);
  }
}

// --- Operations that take the lock

std::optional<std::string> ItemIndex::identifier(const std::string& path) {
  if (path.empty()) return std::string(platform::rootContainerItemIdentifier);
  std::lock_guard guard(lock_);
  return identifierLocked(path);
}

std::optional<std::string> ItemIndex::path(const std::string& identifier) {
  if (identifier == platform::rootContainerItemIdentifier) return std::string();
  if (identifier == platform::trashContainerItemIdentifier ||
      identifier == platform::workingSetContainerItemIdentifier)
    return std::nullopt;
  std::lock_guard guard(lock_);
  auto statement = prepareWith("SELECT path FROM items WHERE id = ?", {identifier});
  if (!statement.step()) return std::nullopt;
  return statement.text(0);
}

std::vector<ItemIndex::Child> ItemIndex::children(const std::string& folder) {
  std::string prefix = folder.empty() ? std::string() : folder + "/";
  // For folder "a/b" the range runs from "a/b/" up to "a/b/" plus the last character, and start is
  // "5". "a/b/c" leaves "c", which has no slash, and is a child; "a/b/c/d" leaves "c/d" and is
  // not. "a/b" itself sorts below the range. For the root, start is "1", so any path without a
  // slash qualifies.
  std::string upper = prefix + std::string(lastCharacter);
  std::string start = std::to_string(sqliteCharacterCount(prefix) + 1);
  std::vector<Child> result;
  std::lock_guard guard(lock_);
  auto statement = prepareWith(childRowsStatement, {prefix, upper, start});
  while (statement.step())
    result.push_back(Child{statement.text(0).value_or(""), statement.text(1).value_or("")});
  return result;
}

std::vector<std::string> ItemIndex::allPaths() {
  std::vector<std::string> result;
  std::lock_guard guard(lock_);
  auto statement = prepareWith("SELECT path FROM items", {});
  while (statement.step()) result.push_back(statement.text(0).value_or(""));
  return result;
}

void ItemIndex::markListed(const std::string& path) {
  markListed(path, platform::Date::now());
}

void ItemIndex::markListed(const std::string& path, platform::Date now) {
  std::lock_guard guard(lock_);
  // An upsert rather than a REPLACE, which would delete the row and put checked back to 0. A
  // folder listed for the first time starts with checked at 0.
  prepareWith(
      "INSERT INTO folders (path, listed) VALUES (?, ?) ON CONFLICT(path) DO UPDATE SET listed = "
      "excluded.listed",
      {path, now})
      .run();
}

void ItemIndex::markChecked(const std::string& path) {
  markChecked(path, platform::Date::now());
}

void ItemIndex::markChecked(const std::string& path, platform::Date now) {
  std::lock_guard guard(lock_);
  prepareWith("UPDATE folders SET checked = ? WHERE path = ?", {now, path}).run();
}

std::vector<std::string> ItemIndex::crawlPaths(int limit) {
  std::vector<std::string> result;
  std::lock_guard guard(lock_);
  // The limit is bound as text, which SQLite turns into an integer; a negative one means no limit.
  // Without ORDER BY the order is unspecified, and the rows stay queued after being read.
  auto statement = prepareWith("SELECT path FROM crawl LIMIT ?", {std::to_string(limit)});
  while (statement.step()) result.push_back(statement.text(0).value_or(""));
  return result;
}

std::optional<std::string> ItemIndex::meta(const std::string& key) {
  std::lock_guard guard(lock_);
  auto statement = prepareWith("SELECT value FROM meta WHERE key = ?", {key});
  if (!statement.step()) return std::nullopt;
  return statement.text(0);
}

void ItemIndex::setMeta(const std::string& key, const std::string& value) {
  std::lock_guard guard(lock_);
  prepareWith("INSERT OR REPLACE INTO meta (key, value) VALUES (?, ?)", {key, value}).run();
}

std::vector<std::string> ItemIndex::takeChanged() {
  std::lock_guard guard(lock_);
  Transaction transaction(*this, Transaction::Mode::immediate);
  if (!transaction.isOpen()) return {};
  std::vector<std::string> paths;
  auto select = prepareWith("SELECT path FROM changed", {});
  while (select.step()) paths.push_back(select.text(0).value_or(""));
  // The loop above ends the same way on an error as after the last row. Without this test, a
  // partial read would be followed by deleting folders that were not returned.
  if (select.result() != SQLITE_DONE || !execute("DELETE FROM changed")) {
    logFailure("Could not take the changed folders; they stay queued");
    transaction.rollback();
    return {};
  }
  // The rows are still queued if the commit failed, so returning them now would hand them out
  // again next time.
  if (!transaction.commit()) return {};
  return paths;
}

// --- Operations under the caller's lock

std::optional<std::string> ItemIndex::identifierLocked(const std::string& path) {
  if (path.empty()) return std::string(platform::rootContainerItemIdentifier);
  auto lookup = [&]() -> std::optional<std::string> {
    auto statement = prepareWith("SELECT id FROM items WHERE path = ?", {path});
    if (!statement.step()) return std::nullopt;
    return statement.text(0);
  };
  // The common case costs one lookup and no write.
  if (auto known = lookup()) return known;
  auto made = platform::makeUUID();
  if (prepareWith("INSERT INTO items (id, path) VALUES (?, ?)", {made, path}).run()) return made;
  // Only an identifier that resolves back to the path may leave here.
  logFailure("Could not store a new item identifier");
  // The insert also fails if the other process stored the same path since the first lookup; this
  // second one then returns its identifier. For other failures it finds nothing.
  return lookup();
}

void ItemIndex::insertAll(const std::vector<std::string>& paths) {
  Transaction transaction(*this);
  if (!transaction.isOpen()) return;
  auto insert = prepareWith("INSERT OR IGNORE INTO items (id, path) VALUES (?, ?)", {});
  // Leaving here rolls the transaction back through its destructor.
  if (!insert) return;
  // Identifiers come in blocks: one request for random bytes per UUID would cost more than
  // the inserts themselves.
  constexpr size_t block = 1024;
  std::vector<std::string> identifiers;
  size_t next = 0;
  for (const auto& path : paths) {
    if (path.empty()) continue;
    // Also true at the start, when both are 0. The 1025th non-empty path asks for the second
    // block, and known paths use up an identifier too, though it is not stored.
    if (next == identifiers.size()) {
      identifiers = platform::makeUUIDs(block);
      next = 0;
    }
    const auto& made = identifiers[next++];
    bindAll(insert.handle_, std::array<Argument, 2>{made, path});
    // An INSERT returns no rows, so a single step completes it; bindAll resets it for the next
    // path.
    insert.step();
  }
  // SQLite refuses to commit while a write statement is still running; finalizing the insert first
  // rules that out.
  insert = Statement();
  transaction.commit();
}

// Opens no transaction of its own: the three deletes are separate commits unless the caller has
// one open, as renamePrefix does.
bool ItemIndex::deletePrefixChecked(const std::string& path) {
  Prefix prefix(path);
  bool done = true;
  for (const char* statement : {"DELETE FROM dates WHERE path = ? OR substr(path, 1, ?) = ?",
                                "DELETE FROM folders WHERE path = ? OR substr(path, 1, ?) = ?",
                                "DELETE FROM items WHERE path = ? OR substr(path, 1, ?) = ?"}) {
    // The run is on the right of &=, so the later deletes still happen after one has failed.
    done &= prepareWith(statement, {prefix.path, prefix.length, prefix.slashed}).run();
  }
  return done;
}

void ItemIndex::deletePrefix(const std::string& path) {
  deletePrefixChecked(path);
}

void ItemIndex::renamePrefix(const std::string& from, const std::string& to) {
  // Renaming onto itself would delete the subtree as "already at the destination"; the root
  // is never stored, so neither end may be it.
  if (from == to || from.empty() || to.empty()) return;
  // Deferred mode is enough because the first statement is a write, so no earlier read snapshot
  // has to be upgraded.
  Transaction transaction(*this);
  if (!transaction.isOpen()) return;
  Prefix old(from);
  // Rows at the destination have to go first, or the UNIQUE path column would refuse the update.
  bool done = deletePrefixChecked(to);
  for (const char* statement : {"UPDATE items SET path = ? || substr(path, ?)\n"
                                "WHERE path = ? OR substr(path, 1, ?) = ?",
                                "UPDATE dates SET path = ? || substr(path, ?)\n"
                                "WHERE path = ? OR substr(path, 1, ?) = ?"}) {
    if (!done) break;
    // Moving "a/b" to "x": old.length is "4", so "a/b/c" becomes "x" plus "/c", and "a/b" becomes
    // "x" plus nothing. The id column is untouched, which is how identifiers survive a move.
    done = prepareWith(statement, {to, old.length, old.path, old.length, old.slashed}).run();
  }
  if (!done) {
    logFailure("Could not move items in the index; the move was rolled back");
    transaction.rollback();
    return;
  }
  transaction.commit();
}

platform::Date ItemIndex::noteSeen(const std::string& path) {
  auto found = rows("SELECT newest, seen FROM dates WHERE path = ?", {path});
  if (!found.empty()) {
    // newest is NULL until setNewest fills it; it then reads as empty text, gives no time, and the
    // first-seen time is used.
    if (auto newest = timeValue(found.front().first)) return platform::Date{*newest};
    if (auto seen = timeValue(found.front().second)) return platform::Date{*seen};
    return platform::Date{0};
  }
  auto now = platform::Date::now();
  // Leaves newest NULL. This row is what later lets setNewest store a date for the path.
  prepareWith("INSERT OR IGNORE INTO dates (path, seen) VALUES (?, ?)", {path, now}).run();
  return now;
}

bool ItemIndex::setNewest(const std::string& path, platform::Date date) {
  auto found = rows("SELECT newest, seen FROM dates WHERE path = ?", {path});
  if (found.empty()) return false;
  auto stored = timeValue(found.front().first);
  // Exact comparison holds because times are bound as doubles and read back without loss. Equal
  // dates cost no write and report no change.
  if (stored && *stored == date.secondsSince1970) return false;
  return prepareWith("UPDATE dates SET newest = ? WHERE path = ?", {date, path}).run();
}

std::unordered_map<std::string, std::string> ItemIndex::versions() {
  std::unordered_map<std::string, std::string> result;
  for (auto& [path, version] : rows("SELECT path, version FROM versions", {}))
    result[std::move(path)] = std::move(version);
  return result;
}

void ItemIndex::saveVersions(
    const std::unordered_map<std::string, std::optional<std::string>>& changes) {
  Transaction transaction(*this);
  if (!transaction.isOpen()) return;
  {
    // Both statements are prepared once and rebound for each change. The enclosing block finalizes
    // them before the commit.
    auto save = prepareWith("INSERT OR REPLACE INTO versions (path, version) VALUES (?, ?)", {});
    auto remove = prepareWith("DELETE FROM versions WHERE path = ?", {});
    for (const auto& [path, version] : changes) {
      if (version) {
        save.rebind({path, *version});
        save.run();
      } else {
        remove.rebind({path});
        remove.run();
      }
    }
  }
  transaction.commit();
}

void ItemIndex::enqueueCrawl(const std::vector<std::string>& paths) {
  // A path already queued is skipped, so it stands in the queue once. No transaction is opened
  // here, so each insert commits alone unless the caller has begun one.
  auto insert = prepareWith("INSERT OR IGNORE INTO crawl (path) VALUES (?)", {});
  for (const auto& path : paths) {
    insert.rebind({path});
    insert.run();
  }
}

long long ItemIndex::count() {
  auto found = rows("SELECT COUNT(*) FROM items", {});
  std::string text = found.empty() ? "0" : found.front().first;
  long long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A result of 0 can mean an empty table or a count that could not be read.
  if (error != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

}  // namespace tarnwick
