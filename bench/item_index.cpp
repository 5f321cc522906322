// Item index speed: bulk identifier assignment against the bare SQLite C API, the
// direct-children query on a large index, and subtree moves and removals.
//
//   ./build-bench/bin/bench_item_index
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "FileProvider/ItemIndex.h"
#include "Platform/Foundation/UUID.h"
#include "Shared/SharedContainer.h"
#include "Support/TestEnvironment.h"

using namespace tarnwick;
using Clock = std::chrono::steady_clock;

namespace {

// Monotonic clock, so a change of the system time during a run cannot distort the result. Whatever
// `work` creates and destroys inside itself, such as a lock guard, counts too.
double seconds(const std::function<void()>& work) {
  auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes a copy, so sorting leaves the caller's vector in its order. Five values give the one at
// index 2, an even count the upper of the two middle ones. There must be at least one value.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Distinct paths, 1,000 to a subfolder: with `top` "photos", i = 12345 gives
// "photos/d12/file-12345.jpg". The subfolders get no entries of their own, so the result holds
// exactly `count` paths.
std::vector<std::string> listing(int count, const std::string& top) {
  std::vector<std::string> paths;
  paths.reserve(count);
  for (int i = 0; i < count; ++i)
    paths.push_back(top + "/d" + std::to_string(i / 1000) + "/file-" + std::to_string(i) + ".jpg");
  return paths;
}

// The same rows through the C API: one transaction, one prepared statement reused.
double bareInsert(const std::string& name, const std::vector<std::string>& paths,
                  bool makeIdentifiers) {
  auto file = containerSubdirectory("Index") / (name + ".sqlite");
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  sqlite3_exec(db,
               "CREATE TABLE IF NOT EXISTS items (id TEXT PRIMARY KEY, path TEXT NOT NULL UNIQUE)",
               nullptr, nullptr, nullptr);
  std::vector<std::string> identifiers;
  // Made before the clock starts, so the timed loop holds only SQLite's work. With
  // `makeIdentifiers` the vector stays empty and is not indexed below.
  if (!makeIdentifiers)
    for (size_t i = 0; i < paths.size(); ++i) identifiers.push_back(platform::makeUUID());
  double taken = seconds([&] {
    // Without the explicit transaction each INSERT would commit by itself, and the commits would
    // dominate the time.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT OR IGNORE INTO items (id, path) VALUES (?, ?)", -1, &insert,
                       nullptr);
    for (size_t i = 0; i < paths.size(); ++i) {
      std::string made = makeIdentifiers ? platform::makeUUID() : std::string();
      const std::string& id = makeIdentifiers ? made : identifiers[i];
      // A statement that has been stepped must be reset before it takes new values. Both
      // parameters are bound again each time, so the old bindings need no clearing.
      sqlite3_reset(insert);
      // SQLITE_STATIC makes SQLite keep the pointer instead of copying the text, so `made` and the
      // path must outlive the step below. `made` lives to the end of the iteration.
      sqlite3_bind_text(insert, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
      sqlite3_bind_text(insert, 2, paths[i].data(), static_cast<int>(paths[i].size()),
                        SQLITE_STATIC);
      sqlite3_step(insert);
    }
    // Finalized before the connection closes, because sqlite3_close refuses while a statement is
    // still open. The COMMIT is inside the timed part, so writing the rows out is counted.
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  });
  sqlite3_close(db);
  return taken;
}

// Every round uses new names, so the rows are new each time and not ignored as duplicates. The
// three ways take turns within a round, which spreads a slow spell of the machine over all of
// them.
void bulkInsert() {
  constexpr int count = 100000;
  auto paths = listing(count, "photos");
  std::vector<double> index, bare, bareMaking;
  for (int round = 0; round < 5; ++round) {
    auto suffix = std::to_string(round);
    bare.push_back(bareInsert("bare" + suffix, paths, false));
    bareMaking.push_back(bareInsert("bare-making" + suffix, paths, true));
    // Constructed outside the timing, just as bareInsert opens its database and creates its table
    // before its clock starts.
    ItemIndex item("insert" + suffix);
    index.push_back(seconds([&] {
      std::lock_guard guard(item.lock());
      item.insertAll(paths);
    }));
  }
  std::printf("insertAll of %d new paths (median of 5 runs, one process):\n", count);
  std::printf("  ItemIndex.insertAll                         %8.1f ms\n", median(index) * 1e3);
  std::printf("  C API, identifiers made beforehand          %8.1f ms  (ratio %.2f)\n",
              median(bare) * 1e3, median(index) / median(bare));
  std::printf("  C API, identifiers made in the loop         %8.1f ms  (ratio %.2f)\n",
              median(bareMaking) * 1e3, median(index) / median(bareMaking));
}

// An index of `total` items with a folder "target" of ten children somewhere in the middle.
void fill(ItemIndex& index, int total) {
  // The 11 are "target" and its ten children, so a total of 1,000 asks for 989 library paths. A
  // total below 11 would make the count negative.
  auto paths = listing(total - 11, "library");
  paths.push_back("target");
  for (int i = 0; i < 10; ++i) paths.push_back("target/child-" + std::to_string(i));
  std::lock_guard guard(index.lock());
  index.insertAll(paths);
}

// Gives the mean of 20,000 calls, since a single one is too short to time well. The children found
// are summed and checked against 200,000, which also keeps the calls' results in use.
double childrenCost(ItemIndex& index) {
  constexpr int calls = 20000;
  size_t found = 0;
  double taken = seconds([&] {
    for (int i = 0; i < calls; ++i) found += index.children("target").size();
  });
  if (found != size_t(calls) * 10) std::printf("  unexpected child count %zu\n", found);
  return taken / calls;
}

void printPlan(ItemIndex& index) {
  // A second, read-only connection to the file of the index that children() names "large"; the two
  // names must stay the same.
  auto file = containerSubdirectory("Index") / "large.sqlite";
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  std::string query = "EXPLAIN QUERY PLAN " + std::string(ItemIndex::childRowsStatement);
  sqlite3_stmt* plan = nullptr;
  sqlite3_prepare_v2(db, query.c_str(), -1, &plan, nullptr);
  std::printf("  query plan of children(of:):\n");
  // Each row is one step of the plan, and column 3 holds its readable text. The query itself is
  // not run.
  while (sqlite3_step(plan) == SQLITE_ROW)
    std::printf("    %s\n", reinterpret_cast<const char*>(sqlite3_column_text(plan, 3)));
  sqlite3_finalize(plan);
  sqlite3_close(db);
}

void children() {
  ItemIndex small("small"), large("large");
  double fillSmall = seconds([&] { fill(small, 1000); });
  double fillLarge = seconds([&] { fill(large, 1000000); });
  // Both indexes have a "target" of ten children, so a ratio near 1 means the cost does not grow
  // with the index.
  double smallCost = childrenCost(small), largeCost = childrenCost(large);
  std::printf("\nchildren(of:) of a folder with 10 children:\n");
  std::printf("  index of 1,000 items      %8.2f us per call  (filled in %.0f ms)\n",
              smallCost * 1e6, fillSmall * 1e3);
  std::printf("  index of 1,000,000 items  %8.2f us per call  (filled in %.0f ms, ratio %.2f)\n",
              largeCost * 1e6, fillLarge * 1e3, largeCost / smallCost);
  printPlan(large);
}

void subtree() {
  constexpr int size = 100000;
  ItemIndex index("subtree");
  fill(index, 1000000);
  auto paths = listing(size, "big");
  {
    std::lock_guard guard(index.lock());
    index.insertAll(paths);
    // Declared after the guard, so it is destroyed first, while the lock is still held. Every
    // tenth path is noted, which gives the 10,000 date rows printed below.
    ItemIndex::Transaction transaction(index);
    for (int i = 0; i < size; i += 10) index.noteSeen(paths[i]);
    transaction.commit();
  }
  std::printf("\nsubtree of %d items (plus 10,000 date rows) in an index of %lld items:\n", size,
              index.count());
  double rename = seconds([&] {
    std::lock_guard guard(index.lock());
    index.renamePrefix("big", "moved");
  });
  // Removes what the rename has just moved, so the two steps must stay in this order; "big" no
  // longer names the subtree.
  double remove = seconds([&] {
    std::lock_guard guard(index.lock());
    index.deletePrefix("moved");
  });
  std::printf("  renamePrefix  %8.1f ms\n", rename * 1e3);
  std::printf("  deletePrefix  %8.1f ms  (%lld items left)\n", remove * 1e3, index.count());
}

}  // namespace

int main() {
  // Declared before the variable that points at it, so the directory outlives that setting, and
  // both outlive every index opened below.
  tarnwick::testing::TemporaryDirectory temporary;
  tarnwick::testing::ScopedEnvironment container("TARNWICK_CONTAINER", temporary.path().string());
  bulkInsert();
  children();
  subtree();
  return 0;
}
