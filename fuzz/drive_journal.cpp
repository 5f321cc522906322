// The drive host's journal of changes still to reach the remote, read back at its next start.
#include "DriveHost/DriveJournal.h"
#include "FuzzSupport.h"

using tarnwick::DriveJournal;
using tarnwick::DriveOperation;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = textOf(data, size);
  // Every line that reads as a record writes back as that record.
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (auto record = DriveJournal::decode(text.substr(start, end - start))) {
      auto again = DriveJournal::decode(DriveJournal::encode(*record));
      FUZZ_CHECK(again && *again == *record);
    }
    start = end + 1;
  }
  // What a journal leaves, written out again, leaves the same.
  auto live = DriveJournal::replay(text);
  std::string written;
  for (const auto& op : live) {
    DriveJournal::Record record;
    record.operation = op;
    written += DriveJournal::encode(record) + "\n";
  }
  FUZZ_CHECK(DriveJournal::replay(written) == live);
  // Any name a program gives, UTF-8 or not, is written and read back byte for byte.
  DriveJournal::Record made;
  made.operation.kind = DriveOperation::Kind::create;
  made.operation.sequence = 1;
  made.operation.item = "tarnwick.local.1";
  made.operation.parent = std::string(text.substr(0, text.size() / 2));
  made.operation.name = std::string(text.substr(text.size() / 2));
  auto line = DriveJournal::encode(made);
  FUZZ_CHECK(line.find('\n') == std::string::npos);
  if (!made.operation.parent.empty() && !made.operation.name.empty()) {
    auto read = DriveJournal::decode(line);
    FUZZ_CHECK(read && *read == made);
  }
  return 0;
}
