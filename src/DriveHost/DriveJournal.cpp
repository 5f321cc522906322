/*
 * Keeps a drive's pending operations in a text file that grows by one JSON line per change, and
 * rebuilds them from it after a restart. write(), finish() and landed() all pass through append(),
 * which writes the line first and only then applies it to live_, the open operations by sequence.
 * load() comes first: it fills live_ and nextSequence_ from the file, and finish() ignores what
 * live_ doesn't hold. compact() rewrites the file from live_ alone. Appending doesn't flush;
 * sync() does, with the copies ahead of the records that name them.
 */
#include "DriveHost/DriveJournal.h"

#include <sys/stat.h>

#include <cmath>
#include <utility>

#include "Platform/CloudSync/Crypto.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/Text.h"

namespace tarnwick {

using namespace platform;

namespace {

const Logger& journalLog() {
  static const Logger log("app.tarnwick", "host");
  return log;
}

// Finished records kept before the file is rewritten with the live operations alone.
constexpr size_t compactionThreshold = 512;

const char* kindName(DriveOperation::Kind kind) {
  switch (kind) {
    case DriveOperation::Kind::create: return "create";
    case DriveOperation::Kind::upload: return "upload";
    case DriveOperation::Kind::move: return "move";
    case DriveOperation::Kind::remove: return "remove";
  }
  return "upload";
}

std::optional<DriveOperation::Kind> kindNamed(std::string_view name) {
  if (name == "create") return DriveOperation::Kind::create;
  if (name == "upload") return DriveOperation::Kind::upload;
  if (name == "move") return DriveOperation::Kind::move;
  if (name == "remove") return DriveOperation::Kind::remove;
  return std::nullopt;
}

// Names come from programs and remotes and need not be UTF-8, which JSON texts must be: such
// a text goes under "<key>Hex" instead, byte for byte.
void putText(JSON& object, const std::string& key, const std::string& value) {
  // An empty text is left out, and takeText() gives an empty string when neither key is there, so
  // the two agree.
  if (value.empty()) return;
  if (isValidUTF8(value))
    object[key] = value;
  else
    object[key + "Hex"] = hexEncoded(value);
}

// Nothing when the text is there but malformed.
std::optional<std::string> takeText(const JSON& object, const std::string& key) {
  if (auto text = stringMember(object, key)) return text;
  if (member(object, key)) return std::nullopt;
  if (auto hex = stringMember(object, key + "Hex")) return hexDecoded(*hex);
  if (member(object, key + "Hex")) return std::nullopt;
  return std::string();
}

}  // namespace

// Opens nothing yet: the file is opened by compact() or by the first append(). Without `files`, a
// plain JournalFiles does the file work.
DriveJournal::DriveJournal(std::filesystem::path domainDirectory,
                           std::shared_ptr<JournalFiles> files)
    : path_(domainDirectory / "journal"),
      legacyPath_(domainDirectory / "pending.json"),
      files_(files ? std::move(files) : std::make_shared<JournalFiles>()) {}

DriveJournal::~DriveJournal() {
  if (fd_ >= 0) files_->close(fd_);
}

// Sixteen to 64 lower-case hex digits leave no room for "/" or "..", so a name read back from the
// journal stays inside the folder it is joined to.
bool DriveJournal::isCopyName(std::string_view file) {
  if (file.size() < 16 || file.size() > 64) return false;
  for (char c : file)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Members at their default are left out, and decode() fills the same defaults in. The result must
// stay on one line, as load() and replay() split the file at newlines.
std::string DriveJournal::encode(const Record& record) {
  JSON line = JSON::object();
  switch (record.kind) {
    case Record::Kind::finished: line["done"] = record.sequence; break;
    case Record::Kind::landed:
      putText(line, "landed", record.from);
      putText(line, "as", record.to);
      break;
    case Record::Kind::operation: {
      const auto& op = record.operation;
      line["op"] = kindName(op.kind);
      line["seq"] = op.sequence;
      putText(line, "item", op.item);
      putText(line, "parent", op.parent);
      putText(line, "name", op.name);
      if (op.folder) line["folder"] = true;
      putText(line, "file", op.file);
      putText(line, "base", op.base);
      putText(line, "fromParent", op.fromParent);
      putText(line, "fromName", op.fromName);
      if (op.size) line["size"] = *op.size;
      if (op.modified && std::isfinite(*op.modified)) line["modified"] = *op.modified;
      if (op.unfinished) line["unfinished"] = true;
      if (op.sentSize) line["sentSize"] = *op.sentSize;
      putText(line, "sentHash", op.sentHash);
      if (op.replaces) line["replaces"] = true;
      if (op.attempts > 0) line["attempts"] = op.attempts;
      break;
    }
  }
  return line.dump();
}

std::optional<DriveJournal::Record> DriveJournal::decode(std::string_view text) {
  auto json = parseJSON(text);
  if (!json || !json->is_object()) return std::nullopt;
  Record record;
  if (member(*json, "done")) {
    auto sequence = integerMember(*json, "done");
    // Zero and negative sequences are refused; a negative one would wrap to a huge number in the
    // cast below.
    if (!sequence || *sequence < 1) return std::nullopt;
    record.kind = Record::Kind::finished;
    record.sequence = static_cast<uint64_t>(*sequence);
    return record;
  }
  if (member(*json, "landed") || member(*json, "landedHex")) {
    auto from = takeText(*json, "landed");
    auto to = takeText(*json, "as");
    // An empty `from` would match each operation without a parent or fromParent in apply(), and
    // put `to` there.
    if (!from || !to || from->empty() || to->empty()) return std::nullopt;
    record.kind = Record::Kind::landed;
    record.from = std::move(*from);
    record.to = std::move(*to);
    return record;
  }
  auto kind = stringMember(*json, "op");
  auto parsedKind = kind ? kindNamed(*kind) : std::nullopt;
  auto sequence = integerMember(*json, "seq");
  if (!parsedKind || !sequence || *sequence < 1) return std::nullopt;
  auto& op = record.operation;
  op.kind = *parsedKind;
  op.sequence = static_cast<uint64_t>(*sequence);
  const std::pair<const char*, std::string*> texts[] = {
      {"item", &op.item},         {"parent", &op.parent},     {"name", &op.name},
      {"file", &op.file},         {"base", &op.base},         {"fromParent", &op.fromParent},
      {"fromName", &op.fromName}, {"sentHash", &op.sentHash},
  };
  for (const auto& [key, field] : texts) {
    auto value = takeText(*json, key);
    if (!value) return std::nullopt;
    *field = std::move(*value);
  }
  op.folder = boolMember(*json, "folder").value_or(false);
  op.unfinished = boolMember(*json, "unfinished").value_or(false);
  op.replaces = boolMember(*json, "replaces").value_or(false);
  // Earlier versions noted a try's size and date alone ("sentModified"): such a try is known to
  // have begun, and nothing it may have made is taken for its own.
  if (auto size = integerMember(*json, "sentSize"); size && *size >= 0) op.sentSize = *size;
  if (auto size = integerMember(*json, "size"); size && *size >= 0) op.size = *size;
  if (auto modified = numberMember(*json, "modified"); modified && std::isfinite(*modified))
    op.modified = *modified;
  // Capped before the cast so that a huge count fits an int: 5,000,000,000 becomes 1,000,000.
  if (auto attempts = integerMember(*json, "attempts"); attempts && *attempts > 0)
    op.attempts = static_cast<int>(std::min<long long>(*attempts, 1'000'000));
  // Creating and moving need a place to put the item; uploads and removals are accepted with the
  // item alone, so legacy uploads without a parent or name can be read back.
  bool placed = op.kind == DriveOperation::Kind::upload ||
                op.kind == DriveOperation::Kind::remove || (!op.parent.empty() && !op.name.empty());
  if (op.item.empty() || !placed || (!op.file.empty() && !isCopyName(op.file))) return std::nullopt;
  return record;
}

// A later record for a sequence replaces the whole operation, and finishing an unknown one does
// nothing.
void DriveJournal::apply(std::map<uint64_t, DriveOperation>& live, const Record& record) {
  switch (record.kind) {
    case Record::Kind::operation: live[record.operation.sequence] = record.operation; break;
    case Record::Kind::finished: live.erase(record.sequence); break;
    case Record::Kind::landed:
      // Operations waiting on the item follow it to its new identifier. If 4 creates folder L and
      // 5 creates a file with parent L, landing L as R changes the item of 4 and the parent of 5.
      // Operations recorded after this one aren't touched by it.
      for (auto& [sequence, op] : live) {
        for (auto* field : {&op.item, &op.parent, &op.fromParent})
          if (*field == record.from) *field = record.to;
      }
      break;
  }
}

std::string DriveJournal::encode(const std::vector<Record>& records) {
  // Several records share one line, so a write cut short loses all of them and not some. An empty
  // list would give a unit that decodeUnit() refuses; the callers keep it from getting here.
  if (records.size() == 1) return encode(records.front());
  std::string line = "{\"unit\":[";
  for (size_t i = 0; i < records.size(); ++i) line += (i ? "," : "") + encode(records[i]);
  return line + "]}";
}

std::optional<std::vector<DriveJournal::Record>> DriveJournal::decodeUnit(std::string_view line) {
  if (auto record = decode(line)) return std::vector<Record>{std::move(*record)};
  auto json = parseJSON(line);
  const JSON* unit = json && json->is_object() ? member(*json, "unit") : nullptr;
  if (!unit || !unit->is_array() || unit->empty()) return std::nullopt;
  // A change stands or falls whole.
  std::vector<Record> records;
  for (const auto& item : *unit) {
    auto record = decode(item.dump());
    if (!record) return std::nullopt;
    records.push_back(std::move(*record));
  }
  return records;
}

// Works on the text alone and leaves the journal's own state as it is. Lines that don't read are
// passed over, and the map puts the result in sequence order.
std::vector<DriveOperation> DriveJournal::replay(std::string_view text) {
  std::map<uint64_t, DriveOperation> live;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (auto records = decodeUnit(text.substr(start, end - start)))
      for (const auto& record : *records) apply(live, record);
    start = end + 1;
  }
  std::vector<DriveOperation> operations;
  for (auto& [sequence, op] : live) operations.push_back(std::move(op));
  return operations;
}

std::vector<DriveOperation> DriveJournal::load() {
  if (auto text = readFile(path_)) {
    size_t start = 0, unreadable = 0;
    while (start < text->size()) {
      size_t end = text->find('\n', start);
      bool complete = end != std::string::npos;
      if (!complete) end = text->size();
      std::string_view line(text->data() + start, end - start);
      if (auto records = decodeUnit(line)) {
        for (const auto& record : *records) {
          apply(live_, record);
          // Raised by finished operations too: with 3 and 7 in the file, the next number is at
          // least 8 even if 7 is done.
          if (record.kind == Record::Kind::operation)
            nextSequence_ = std::max(nextSequence_, record.operation.sequence + 1);
        }
      } else if (!line.empty() && complete) {
        // A last line cut short by a crash is expected; anything else is worth a word.
        ++unreadable;
      }
      start = end + 1;
    }
    if (unreadable > 0) damaged_ = true;
    if (unreadable > 0)
      journalLog().error(std::to_string(unreadable) + " records of the journal " + path_.string() +
                         " can’t be read; the others stand");
  }
  // Older hosts listed their pending uploads in "pending.json".
  std::vector<DriveOperation> legacy;
  if (auto text = readFile(legacyPath_)) {
    auto json = parseJSON(*text);
    const JSON* list = json ? member(*json, "pending") : nullptr;
    if (list && list->is_array()) {
      for (const auto& item : *list) {
        DriveOperation op;
        op.kind = DriveOperation::Kind::upload;
        op.item = stringMember(item, "identifier").value_or("");
        op.parent = stringMember(item, "parent").value_or("");
        op.name = stringMember(item, "name").value_or("");
        op.file = stringMember(item, "file").value_or("");
        op.attempts =
            static_cast<int>(std::max<long long>(0, integerMember(item, "attempts").value_or(0)));
        // Without its item or copy the entry names nothing to upload, and decode() would refuse it
        // on the next run.
        if (op.item.empty() || !isCopyName(op.file)) continue;
        op.sequence = nextSequence_++;
        legacy.push_back(op);
        live_[op.sequence] = op;
      }
    } else {
      damaged_ = true;
      std::error_code ignored;
      // Moved aside before the end of load(), where a file still under the old name is removed.
      std::filesystem::rename(legacyPath_, legacyPath_.string() + ".unreadable", ignored);
      journalLog().error("The journal of pending uploads can’t be read; it was kept as " +
                         legacyPath_.string() + ".unreadable");
    }
  }
  // The copies an earlier run named may not be in their folder for good yet.
  for (const auto& [sequence, op] : live_) copiesNamed_ = copiesNamed_ || !op.file.empty();
  // Starting from a compacted file keeps the journal short across runs; the legacy list is
  // let go only once its uploads are in the journal.
  bool written = false;
  // When the rewrite fails, the legacy uploads still need a place in the journal, so they are
  // appended as one unit. If that fails too, "pending.json" stays and the next run reads it again.
  try {
    compact();
    written = true;
  } catch (const std::exception& error) {
    journalLog().error(std::string("The journal can’t be rewritten: ") + error.what());
    try {
      std::vector<Record> records(legacy.size());
      for (size_t i = 0; i < legacy.size(); ++i) records[i].operation = legacy[i];
      if (!records.empty()) append(records);
      written = true;
    } catch (const std::exception&) {
    }
  }
  if (written) {
    std::error_code ignored;
    std::filesystem::remove(legacyPath_, ignored);
  }
  std::vector<DriveOperation> operations;
  for (const auto& [sequence, op] : live_) operations.push_back(op);
  return operations;
}

// Only once the line is written does live_ change, so when the write throws, the operations in
// memory are as before.
void DriveJournal::append(const std::vector<Record>& records) {
  if (fd_ < 0) {
    fd_ = files_->openForAppend(path_);
    // Made just now, perhaps: in the folder only once the folder is synced.
    entryDurable_ = false;
  }
  struct stat before {};
  // The size before the write is where a failed one is cut back to; when it can't be read, no cut
  // is tried.
  bool sized = ::fstat(fd_, &before) == 0;
  try {
    files_->write(fd_, encode(records) + "\n");
  } catch (...) {
    // A record half written would spoil the next one too.
    try {
      if (sized) files_->truncate(fd_, before.st_size);
    } catch (const std::exception&) {
      journalLog().error("A record cut short stays in the journal " + path_.string());
    }
    throw;
  }
  size_t finished = 0;
  for (const auto& record : records) {
    if (record.kind == Record::Kind::operation) {
      const auto& op = record.operation;
      // A copy's name needs its folder flushed once. An operation written again with the same file
      // doesn't ask for it again.
      auto known = live_.find(op.sequence);
      if (!op.file.empty() && (known == live_.end() || known->second.file != op.file))
        copiesNamed_ = true;
      nextSequence_ = std::max(nextSequence_, op.sequence + 1);
    }
    // Looked up before apply(), which erases the operation.
    if (record.kind == Record::Kind::finished && live_.count(record.sequence)) ++finished;
    apply(live_, record);
  }
  // Rewriting costs a sync of the whole file: while many changes are under way, it waits
  // until the finished records outnumber the live ones well.
  finishedSinceCompaction_ += finished;
  // With 100 live operations the rewrite comes at 512 finished records; with 200 it waits for 801,
  // as 4 times 200 is 800. The records are already written and applied here, so a failed rewrite
  // isn't passed to the caller.
  if (finished > 0 && finishedSinceCompaction_ >= compactionThreshold &&
      finishedSinceCompaction_ > 4 * live_.size()) {
    try {
      compact();
    } catch (const std::exception& error) {
      // The long form stays right; it is only longer.
      journalLog().error(std::string("The journal can’t be rewritten: ") + error.what());
    }
  }
}

// Finishing an operation that isn't live writes nothing, so a second finish() for it has no
// effect. The check is made against live_ before this batch is applied.
void DriveJournal::write(const std::vector<Record>& records) {
  std::vector<Record> written;
  for (const auto& record : records)
    if (record.kind != Record::Kind::finished || live_.count(record.sequence))
      written.push_back(record);
  if (!written.empty()) append(written);
}

void DriveJournal::write(const DriveOperation& operation) {
  Record record;
  record.operation = operation;
  write(std::vector<Record>{record});
}

void DriveJournal::finish(uint64_t sequence) {
  Record record;
  record.kind = Record::Kind::finished;
  record.sequence = sequence;
  write(std::vector<Record>{record});
}

void DriveJournal::landed(const std::string& from, const std::string& to) {
  Record record;
  record.kind = Record::Kind::landed;
  record.from = from;
  record.to = to;
  write(std::vector<Record>{record});
}

void DriveJournal::sync() {
  auto folder = path_.parent_path();
  // The copies first: a record that outlived a crash names a copy that did too.
  if (copiesNamed_) {
    // The flag falls only after the flush, so one that throws is tried again by the next sync().
    files_->syncFolder(folder / "Cache");
    copiesNamed_ = false;
  }
  if (fd_ < 0) return;
  files_->sync(fd_);
  if (!entryDurable_) {
    files_->syncFolder(folder);
    entryDurable_ = true;
  }
}

// Flushes the bytes of the copy; its name in "Cache" is flushed by sync() once a record names it.
void DriveJournal::syncCopy(int fd) const {
  files_->sync(fd);
}

// Finished and landed records need no place in the new file, as live_ already shows their effect.
void DriveJournal::compact() {
  std::string text;
  for (const auto& [sequence, op] : live_) {
    Record record;
    record.operation = op;
    text += encode(record) + "\n";
  }
  files_->replace(path_, text);
  // Closed only after the replacing worked: if that throws, the old descriptor goes on serving.
  // fd_ is -1 before close() runs, so a close that throws doesn't lead to a second one.
  if (fd_ >= 0) files_->close(std::exchange(fd_, -1));
  finishedSinceCompaction_ = 0;
  entryDurable_ = false;
  try {
    fd_ = files_->openForAppend(path_);
  } catch (const std::exception&) {
    // The next record opens it again.
  }
  // Until the folder holds the new file, a crash of the machine brings back the old one,
  // without what is appended from now on.
  try {
    files_->syncFolder(path_.parent_path());
    entryDurable_ = true;
  } catch (const std::exception& error) {
    // A program's next sync tries again.
    journalLog().error(std::string("The journal’s folder can’t be flushed: ") + error.what());
  }
}

}  // namespace tarnwick
