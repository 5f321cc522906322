/*
 * Tests the provider extension as the system uses it: lookups, downloads, creation, changes,
 * deletion and the signal to the working set. Drive puts a real engine over a temporary folder, so
 * a test can act through the scripted system and then look at the files on disk, or change them
 * behind the provider's back. ScriptedExtension replaces the engine with a handler written by the
 * test, for failures that are hard to provoke otherwise. Both install a process-wide recording
 * service before the extension exists and remove it after the extension is gone. Identifiers come
 * from the context's index, which many checks read to see what the provider still remembers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "FileProvider/BackgroundTasks.h"
#include "FileProvider/FileProviderEnumerator.h"
#include "FileProvider/FileProviderExtension.h"
#include "FileProvider/ProviderContext.h"
#include "FileProvider/ProviderTestSupport.h"
#include "Platform/FileProvider/FileProviderBasicItem.h"
#include "Platform/FileProvider/FileProviderError.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/Text.h"
#include "Platform/Foundation/UUID.h"
#include "Shared/Connection.h"
#include "Shared/RcloneDaemon.h"
#include "Shared/SharedContainer.h"
#include "Support/FileProviderRecordingService.h"
#include "Support/FileProviderScriptedSystem.h"
#include "Support/TestEnvironment.h"

using namespace tarnwick;
using platform::FileProviderBasicItem;
using platform::FileProviderCreateItemOptions;
using platform::FileProviderDeleteItemOptions;
using platform::FileProviderError;
using platform::FileProviderItemFields;
using platform::FileProviderItemPointer;
using platform::UniformType;
using tarnwick::testing::codeOf;
using tarnwick::testing::readText;
using tarnwick::testing::TemporaryDirectory;
using tarnwick::testing::writeTextFile;

namespace {

// Writes running and writes finished.
using Counters = std::pair<int64_t, int64_t>;

// Casting to a reference throws when the item is of another type, so a wrong type ends the test
// instead of passing as null.
const FileProviderItem& itemOf(const FileProviderItemPointer& item) {
  return dynamic_cast<const FileProviderItem&>(*item);
}

// One drive of the `alias` backend over a temporary folder (the local file system), served
// by a provider that the scripted system drives, with the registry's managers recorded.
class Drive {
 public:
  // Builds everything the extension reads when it starts, and starts it last: the engine's remote,
  // the connection record, the domain and the recording service. With saved set to false the
  // record is left out, and the provider has the domain alone to go by.
  explicit Drive(std::string type = "alias", std::string rootPath = "", bool saved = true)
      : id_("tk" + platform::lowercased(platform::makeUUID()).substr(0, 8) + "00") {
    platform::createDirectories(containerDirectory());
    // The alias remote points at the temporary folder, which is what makes the provider's changes
    // visible as plain files. Other types get no parameters.
    JSON parameters = type == "alias" ? JSON{{"remote", data_.path().string()}} : JSON::object();
    RcloneDaemon::shared().call("config/create",
                                JSON{{"name", id_},
                                     {"type", type},
                                     {"parameters", parameters},
                                     {"opt", {{"nonInteractive", true}}}},
                                60);
    Connection connection;
    connection.id = id_;
    // Differs from the domain's "Drive Name" below, so a test can tell which of the two names was
    // used.
    connection.displayName = "Work Files";
    connection.backend = type == "alias" ? "local" : type;
    connection.rootPath = rootPath;
    connection.createdAt = platform::Date::now();
    if (saved) Connection::saveAll({connection});
    domain_ = platform::FileProviderDomain(id_, "Drive Name");
    service_ = std::make_shared<platform::FileProviderRecordingService>(temporary_.path());
    service_->addDomain(domain_);
    // Must come before the system is created, because the extension finds its managers through the
    // shared service.
    platform::FileProviderService::setShared(service_);
    system_.emplace(FileProviderExtension::factory(), domain_);
  }
  // Running tasks end first, then the system goes, and the service last, so no task looks for a
  // manager that has been removed.
  ~Drive() {
    extension().waitForTasks();
    system_.reset();
    platform::FileProviderService::setShared(nullptr);
  }

  platform::FileProviderScriptedSystem& system() { return *system_; }
  FileProviderExtension& extension() {
    return dynamic_cast<FileProviderExtension&>(system_->extension());
  }
  ProviderContext& context() { return *extension().context(); }
  platform::FileProviderRecordingService& service() { return *service_; }
  const platform::FileProviderDomain& domain() const { return domain_; }

  std::filesystem::path at(const std::string& path) const { return data_.path() / path; }
  bool exists(const std::string& path) const { return std::filesystem::exists(at(path)); }
  // The recording service keeps one folder for each domain, named after the domain's identifier.
  std::filesystem::path temporaryFolder() const { return temporary_.path() / id_; }
  // Contents to upload lie outside the drive's folder, so a file found on the drive was put there
  // by the provider.
  std::filesystem::path scratch(const std::string& name, const std::string& contents) {
    auto path = scratch_.path() / name;
    writeTextFile(path, contents);
    return path;
  }

  // Doesn't look at the disk: the index gives an identifier to a path it hasn't seen, even if
  // nothing exists there.
  std::string idOf(const std::string& path) { return context().index.identifier(path).value(); }

  // An empty parent stands for the root. Without a type the provider creates a file.
  std::shared_ptr<FileProviderBasicItem> newItem(const std::string& name,
                                                 const std::string& parent = "",
                                                 std::optional<UniformType> type = std::nullopt) {
    auto item = std::make_shared<FileProviderBasicItem>();
    item->name = name;
    item->parent = parent.empty() ? std::string(platform::rootContainerItemIdentifier) : parent;
    item->type = type;
    return item;
  }
  std::shared_ptr<FileProviderBasicItem> folder(const std::string& name,
                                                const std::string& parent = "") {
    return newItem(name, parent, UniformType::folder());
  }
  // The item as the system would hand it back for a change: its identifier and parent.
  std::shared_ptr<FileProviderBasicItem> existing(const std::string& path) {
    // The item must exist on the drive, as the result of the lookup is used straight away.
    auto item = system().item(idOf(path)).item;
    // A separate copy, so a test can set a new name or parent without touching the item the
    // provider answered with.
    auto changed = std::make_shared<FileProviderBasicItem>();
    changed->identifier = item->itemIdentifier();
    changed->parent = item->parentItemIdentifier();
    changed->name = item->filename();
    changed->type = item->contentType();
    changed->size = item->documentSize();
    return changed;
  }

 private:
  TemporaryDirectory data_;
  TemporaryDirectory temporary_;
  TemporaryDirectory scratch_;
  std::string id_;
  platform::FileProviderDomain domain_;
  std::shared_ptr<platform::FileProviderRecordingService> service_;
  // Declared last and held in an optional, because it can be built only after the other members
  // have been filled in.
  std::optional<platform::FileProviderScriptedSystem> system_;
};

}  // namespace

TEST(FileProviderExtension, CandidateNamesKeepTheExtension) {
  // The number goes before the last dot, so "archive.tar.gz" becomes "archive.tar 2.gz". A dot at
  // the start or at the end opens no extension: ".hidden" and "name." get the number after the
  // whole name.
  struct Case {
    const char* name;
    int n;
    const char* expected;
  } cases[] = {
      {"report.pdf", 2, "report 2.pdf"},
      {"Makefile", 2, "Makefile 2"},
      {"archive.tar.gz", 2, "archive.tar 2.gz"},
      {"Backup.old", 3, "Backup 3.old"},
      {".hidden", 2, ".hidden 2"},
      {"name.", 100, "name. 100"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FileProviderExtension::candidateName(c.name, c.n), c.expected) << c.name;
  // The root is the empty path, and joining to it must not produce a leading slash.
  EXPECT_EQ(FileProviderExtension::join("", "a"), "a");
  EXPECT_EQ(FileProviderExtension::join("a/b", "c"), "a/b/c");
}

TEST(FileProviderExtension, LookupsOfTheContainersAndOfItems) {
  Drive drive;
  writeTextFile(drive.at("docs/a.txt"), "hello");

  auto root = drive.system().item(std::string(platform::rootContainerItemIdentifier));
  ASSERT_TRUE(root.item) << codeOf(root.error);
  EXPECT_EQ(root.item->filename(), "Work Files");
  EXPECT_EQ(root.item->itemIdentifier(), platform::rootContainerItemIdentifier);

  // Nothing was listed before; an identifier from the index is enough for the provider to look the
  // file up on the remote.
  auto file = drive.system().item(drive.idOf("docs/a.txt"));
  ASSERT_TRUE(file.item) << codeOf(file.error);
  EXPECT_EQ(itemOf(file.item).entry.path, "docs/a.txt");
  EXPECT_EQ(file.item->documentSize(), 5);
  EXPECT_EQ(file.item->parentItemIdentifier(), drive.idOf("docs"));

  // The system lets go of nothing on invalidate: requests are served as before.
  drive.extension().invalidate();
  // The trash and the working set are containers without an item of their own here, and the third
  // identifier is well formed but unknown to the index.
  for (auto identifier : {std::string(platform::trashContainerItemIdentifier),
                          std::string(platform::workingSetContainerItemIdentifier),
                          std::string("4F1B2C3D-0000-4000-8000-000000000000")}) {
    auto call = drive.system().startItem(identifier);
    auto result = call->wait(drive.system().timeout());
    EXPECT_FALSE(result.item);
    EXPECT_EQ(codeOf(result.error), "-1005") << identifier;
    // A progress object with one unit is returned even for a lookup that fails.
    EXPECT_EQ(call->progress->totalUnitCount(), 1);
  }
  // An item gone from the remote.
  std::filesystem::remove(drive.at("docs/a.txt"));
  // The index still maps the identifier to its path, so here the missing item is noticed on the
  // remote, not in the index.
  EXPECT_EQ(codeOf(drive.system().item(drive.idOf("docs/a.txt")).error), "-1005");
}

TEST(FileProviderExtension, EnumeratorsForContainers) {
  Drive drive;
  writeTextFile(drive.at("docs/a.txt"), "x");
  // Reads the path the enumerator was made for, which decides what it lists.
  auto path = [&](const std::string& container) {
    auto made = drive.extension().enumerator(container);
    return dynamic_cast<FileProviderEnumerator&>(*made).path;
  };
  // No path means the working set, while an empty path means the root; mixing the two up would
  // send one container's requests to the other.
  EXPECT_EQ(path(std::string(platform::workingSetContainerItemIdentifier)), std::nullopt);
  EXPECT_EQ(path(std::string(platform::rootContainerItemIdentifier)), "");
  EXPECT_EQ(path(drive.idOf("docs")), "docs");
  for (auto container : {std::string(platform::trashContainerItemIdentifier),
                         std::string("4F1B2C3D-0000-4000-8000-000000000000")}) {
    // Unlike the item calls, which hand errors to a completion handler, this one throws.
    try {
      drive.extension().enumerator(container);
      ADD_FAILURE() << container;
    } catch (const FileProviderError& error) {
      EXPECT_EQ(error.code(), FileProviderError::noSuchItem);
    }
  }
}

TEST(FileProviderExtension, ADriveWithoutARecordAnswersUnderTheDomainsName) {
  Drive drive("alias", "", /*saved=*/false);
  EXPECT_EQ(drive.context().rootName, "Drive Name");
  EXPECT_EQ(drive.context().connection.id, drive.domain().identifier);
  EXPECT_TRUE(drive.context().connection.mounted);
  auto root = drive.system().item(std::string(platform::rootContainerItemIdentifier));
  ASSERT_TRUE(root.item);
  EXPECT_EQ(root.item->filename(), "Drive Name");
}

TEST(FileProviderExtension, FetchContentsIntoTheManagersTemporaryFolder) {
  Drive drive;
  writeTextFile(drive.at("docs/report.pdf"), std::string(3000, 'r'));

  // Started by hand instead of through fetchContents, because the progress is checked below.
  auto call = drive.system().startFetchContents(drive.idOf("docs/report.pdf"));
  auto fetched = call->wait(drive.system().timeout());
  ASSERT_TRUE(fetched.contents) << codeOf(fetched.error);
  EXPECT_EQ(readText(*fetched.contents), std::string(3000, 'r'));
  EXPECT_EQ(fetched.contents->parent_path(), drive.temporaryFolder());
  auto name = fetched.contents->filename().string();
  // 36 characters of UUID and a hyphen make 37, and "report.pdf" adds 10. The prefix keeps
  // downloads of files with the same name apart in the one folder.
  ASSERT_EQ(name.size(), 37u + 10u);
  EXPECT_EQ(name.substr(36), "-report.pdf");
  // The UUID is written in capitals, so none of the small letters a to f may appear.
  EXPECT_EQ(name.substr(0, 36).find_first_of("abcdef"), std::string::npos);
  EXPECT_EQ(itemOf(fetched.item).entry.path, "docs/report.pdf");
  // A download counts to 100, where the other calls checked here have a single unit.
  EXPECT_EQ(call->progress->totalUnitCount(), 100);
  EXPECT_EQ(call->progress->completedUnitCount(), 100);
  // Downloads may hold private data, so the folder is open to its owner alone.
  EXPECT_EQ(
      std::filesystem::status(drive.temporaryFolder()).permissions() & std::filesystem::perms::all,
      std::filesystem::perms::owner_all);

  // Failures leave nothing behind in the temporary folder.
  std::filesystem::remove(*fetched.contents);
  // The successful download has just been removed, so the emptiness check at the end speaks for
  // the failed attempts.
  std::string folderID = drive.idOf("docs");
  // A folder has no contents to fetch. The test leaves open which error says so.
  EXPECT_NE(codeOf(drive.system().fetchContents(folderID).error), "none");
  EXPECT_EQ(codeOf(drive.system().fetchContents("4F1B2C3D-0000-4000-8000-000000000000").error),
            "-1005");
  drive.service().withholdManagers(true);
  auto withoutManager = drive.system().fetchContents(drive.idOf("docs/report.pdf"));
  // Without a manager there is no temporary folder to download into, so the call fails with a code
  // of its own and hands over no file.
  EXPECT_EQ(codeOf(withoutManager.error), "-2001");
  EXPECT_FALSE(withoutManager.contents);
  EXPECT_TRUE(std::filesystem::is_empty(drive.temporaryFolder()));
}

TEST(FileProviderExtension, CreateFilesAndFolders) {
  Drive drive;
  auto made = drive.system().createItem(drive.newItem("notes.txt"), drive.scratch("n", "hello"));
  ASSERT_TRUE(made.item) << codeOf(made.error);
  EXPECT_EQ(readText(drive.at("notes.txt")), "hello");
  EXPECT_EQ(made.item->itemIdentifier(), drive.idOf("notes.txt"));
  EXPECT_EQ(made.item->documentSize(), 5);
  // No field left pending and no wish to fetch the contents again tell the system that its copy
  // and the remote agree.
  EXPECT_TRUE(made.stillPendingFields.isEmpty());
  EXPECT_FALSE(made.shouldFetchContent);

  auto folder = drive.system().createItem(drive.folder("Projects"), std::nullopt);
  ASSERT_TRUE(folder.item) << codeOf(folder.error);
  EXPECT_TRUE(std::filesystem::is_directory(drive.at("Projects")));
  EXPECT_EQ(folder.item->itemIdentifier(), drive.idOf("Projects"));

  // Inside a folder, without contents: an empty file, a progress of one unit, and no
  // temporary file left.
  auto call = drive.system().startCreateItem(drive.newItem("empty.txt", drive.idOf("Projects")),
                                             std::nullopt);
  auto empty = call->wait(drive.system().timeout());
  ASSERT_TRUE(empty.item) << codeOf(empty.error);
  EXPECT_EQ(std::filesystem::file_size(drive.at("Projects/empty.txt")), 0u);
  EXPECT_EQ(call->progress->totalUnitCount(), 1);
  EXPECT_EQ(call->progress->completedUnitCount(), 1);
  EXPECT_TRUE(std::filesystem::is_empty(drive.temporaryFolder()));

  // A folder where one of that name stands is that folder; nothing is written.
  writeTextFile(drive.at("Projects/keep.txt"), "k");
  auto same = drive.system().createItem(drive.folder("Projects"), std::nullopt);
  ASSERT_TRUE(same.item);
  // The same identifier comes back, so repeating a folder's creation is harmless and makes no
  // numbered duplicate.
  EXPECT_EQ(same.item->itemIdentifier(), folder.item->itemIdentifier());
  EXPECT_FALSE(drive.exists("Projects 2"));

  auto orphan = drive.system().createItem(
      drive.newItem("x.txt", "4F1B2C3D-0000-4000-8000-000000000000"), drive.scratch("x", "x"));
  // The parent is unknown to the index, so there is no path to write to, and the contents are not
  // put anywhere else.
  EXPECT_EQ(codeOf(orphan.error), "-1005");
  EXPECT_FALSE(orphan.item);
}

TEST(FileProviderExtension, CollidingNamesGoToTheNextFreeNumber) {
  Drive drive;
  writeTextFile(drive.at("report.pdf"), "1");
  writeTextFile(drive.at("report 2.pdf"), "2");
  writeTextFile(drive.at("Backup.old"), "file");
  std::filesystem::create_directories(drive.at("Photos"));

  auto report = drive.system().createItem(drive.newItem("report.pdf"), drive.scratch("r", "3"));
  ASSERT_TRUE(report.item) << codeOf(report.error);
  // Both "report.pdf" and "report 2.pdf" are taken, so the third name is the first free one. The
  // answer carries the name actually used, from which the system learns of the change.
  EXPECT_EQ(report.item->filename(), "report 3.pdf");
  EXPECT_EQ(readText(drive.at("report 3.pdf")), "3");
  EXPECT_EQ(readText(drive.at("report.pdf")), "1");

  // A folder where a file stands, and a file where a folder stands.
  auto backup = drive.system().createItem(drive.folder("Backup.old"), std::nullopt);
  ASSERT_TRUE(backup.item) << codeOf(backup.error);
  // Folder names are numbered like file names, before the last dot. The file "Backup.old" can't
  // stand in for the requested folder, so a new name is needed.
  EXPECT_TRUE(std::filesystem::is_directory(drive.at("Backup 2.old")));
  auto photos = drive.system().createItem(drive.newItem("Photos"), drive.scratch("p", "p"));
  ASSERT_TRUE(photos.item) << codeOf(photos.error);
  EXPECT_EQ(readText(drive.at("Photos 2")), "p");

  // With the may-already-exist option whatever stands there is the answer.
  auto existing = drive.system().createItem(drive.newItem("report.pdf"), drive.scratch("r", "new"),
                                            FileProviderCreateItemOptions::mayAlreadyExist);
  ASSERT_TRUE(existing.item);
  EXPECT_EQ(existing.item->itemIdentifier(), drive.idOf("report.pdf"));
  // The contents sent along are not uploaded: the file on the drive keeps its "1".
  EXPECT_EQ(readText(drive.at("report.pdf")), "1");

  // Every number up to 100 taken.
  writeTextFile(drive.at("full/a.txt"), "");
  // With a.txt itself this takes 100 names, from the plain one to "a 100.txt".
  for (int n = 2; n <= 100; ++n)
    writeTextFile(drive.at("full/a " + std::to_string(n) + ".txt"), "");
  auto full = drive.system().createItem(drive.newItem("a.txt", drive.idOf("full")),
                                        drive.scratch("a", "a"));
  EXPECT_EQ(codeOf(full.error), "-1001");
  // The search stops at 100 and reports a name collision instead of going on to 101.
  EXPECT_FALSE(drive.exists("full/a 101.txt"));
}

TEST(FileProviderExtension, ExcludedAndUnusableNamesAreRefused) {
  Drive drive;
  // Two kinds of refusal: -2010 for items that are kept off the drive, by name or, for the
  // symbolic link, by type; Cocoa's 514 for names that can't be a path component, such as "..",
  // one with a slash, or an empty one.
  struct Case {
    std::string name;
    std::optional<UniformType> type;
    const char* code;
  } cases[] = {
      {".DS_Store", std::nullopt, "-2010"},
      {"Icon\r", std::nullopt, "-2010"},
      {".Trashes", UniformType::folder(), "-2010"},
      {"link", UniformType::symbolicLink(), "-2010"},
      {"..", UniformType::folder(), "NSCocoaErrorDomain 514"},
      {"a/b.txt", std::nullopt, "NSCocoaErrorDomain 514"},
      {"", std::nullopt, "NSCocoaErrorDomain 514"},
  };
  for (const auto& c : cases) {
    auto result =
        drive.system().createItem(drive.newItem(c.name, "", c.type), drive.scratch("c", "c"));
    EXPECT_EQ(codeOf(result.error), c.code) << c.name;
    EXPECT_FALSE(result.item);
  }
  // The refusals come before any write, so the drive holds nothing, not even a numbered variant.
  EXPECT_TRUE(std::filesystem::is_empty(drive.at("")));
  // Names beginning with "._" (rsync's temporary files among them) are ordinary names.
  auto made = drive.system().createItem(drive.newItem(".__init__.py.Xa1b2C", ""),
                                        drive.scratch("c", "print()"));
  EXPECT_TRUE(made.item) << codeOf(made.error);
  EXPECT_EQ(readText(drive.at(".__init__.py.Xa1b2C")), "print()");
}

TEST(FileProviderExtension, RenameMoveAndReplaceContents) {
  Drive drive;
  writeTextFile(drive.at("a.txt"), "a");
  writeTextFile(drive.at("Docs/inner/deep.txt"), "d");
  std::filesystem::create_directories(drive.at("Archive"));
  // Taken before any change, to show below that items keep their identifiers through renames and
  // moves. The system would treat a new identifier as a different item.
  auto fileID = drive.idOf("a.txt");
  auto deepID = drive.idOf("Docs/inner/deep.txt");

  // Rename.
  auto renamed = drive.existing("a.txt");
  renamed->name = "b.txt";
  // The field set says which parts of the item are meant; the other values it carries are not
  // applied.
  auto result = drive.system().modifyItem(renamed, FileProviderItemFields::filename, std::nullopt);
  ASSERT_TRUE(result.item) << codeOf(result.error);
  EXPECT_EQ(result.item->itemIdentifier(), fileID);
  EXPECT_EQ(readText(drive.at("b.txt")), "a");
  EXPECT_FALSE(drive.exists("a.txt"));

  // Move into another folder and replace the contents: moved first, then uploaded there.
  auto moved = drive.existing("b.txt");
  moved->parent = drive.idOf("Archive");
  // The length of "changed", as the system would state it for the new contents.
  moved->size = 7;
  result = drive.system().modifyItem(
      moved, FileProviderItemFields::parentItemIdentifier | FileProviderItemFields::contents,
      drive.scratch("b", "changed"));
  ASSERT_TRUE(result.item) << codeOf(result.error);
  EXPECT_EQ(result.item->itemIdentifier(), fileID);
  EXPECT_EQ(readText(drive.at("Archive/b.txt")), "changed");
  EXPECT_FALSE(drive.exists("b.txt"));

  // A folder's rename keeps the identifiers of everything in it.
  auto docs = drive.existing("Docs");
  docs->name = "Papers";
  result = drive.system().modifyItem(docs, FileProviderItemFields::filename, std::nullopt);
  ASSERT_TRUE(result.item) << codeOf(result.error);
  EXPECT_EQ(readText(drive.at("Papers/inner/deep.txt")), "d");
  EXPECT_FALSE(drive.exists("Docs"));
  // Renaming the folder rewrote the paths below it in the index: the file known as
  // "Docs/inner/deep.txt" is found under the new path by its old identifier, without a new
  // listing.
  EXPECT_EQ(drive.context().index.path(deepID), "Papers/inner/deep.txt");

  // Only dates: nothing changes on the remote; contents of a folder: nothing is uploaded.
  auto dated = drive.existing("Archive/b.txt");
  dated->modified = platform::Date{1000};
  // A contents file comes along, but the field set doesn't name contents, so it must not be
  // uploaded.
  result = drive.system().modifyItem(dated, FileProviderItemFields::contentModificationDate,
                                     drive.scratch("d", "ignored"));
  ASSERT_TRUE(result.item);
  EXPECT_EQ(readText(drive.at("Archive/b.txt")), "changed");
  // Naming contents for a folder is no error either; the folder stays as it is.
  result = drive.system().modifyItem(drive.existing("Papers"), FileProviderItemFields::contents,
                                     drive.scratch("f", "ignored"));
  ASSERT_TRUE(result.item) << codeOf(result.error);
  EXPECT_TRUE(std::filesystem::is_directory(drive.at("Papers")));

  // Only the contents.
  auto replaced = drive.existing("Papers/inner/deep.txt");
  result = drive.system().modifyItem(replaced, FileProviderItemFields::contents,
                                     drive.scratch("r", "replaced"));
  ASSERT_TRUE(result.item) << codeOf(result.error);
  EXPECT_EQ(readText(drive.at("Papers/inner/deep.txt")), "replaced");
  // "replaced" has 8 characters. The request still carried the old size of 1, so the answer
  // describes what was uploaded and not what was asked.
  EXPECT_EQ(result.item->documentSize(), 8);
}

TEST(FileProviderExtension, RenameOntoAnExistingItemIsRefused) {
  Drive drive;
  writeTextFile(drive.at("a.txt"), "a");
  writeTextFile(drive.at("b.txt"), "b");
  writeTextFile(drive.at("One/x.txt"), "1");
  writeTextFile(drive.at("Two/y.txt"), "2");

  // Unlike a creation, a rename gets no number when the name is taken: it is refused, and both
  // items stay.
  auto file = drive.existing("a.txt");
  file->name = "b.txt";
  auto result = drive.system().modifyItem(file, FileProviderItemFields::filename, std::nullopt);
  EXPECT_EQ(codeOf(result.error), "-1001");
  auto folder = drive.existing("One");
  folder->name = "Two";
  result = drive.system().modifyItem(folder, FileProviderItemFields::filename, std::nullopt);
  EXPECT_EQ(codeOf(result.error), "-1001");
  EXPECT_EQ(readText(drive.at("a.txt")), "a");
  EXPECT_EQ(readText(drive.at("b.txt")), "b");
  EXPECT_TRUE(drive.exists("One/x.txt"));
  // Moving one folder onto another could merge them; x.txt turning up in Two would be the sign of
  // it.
  EXPECT_FALSE(drive.exists("Two/x.txt"));

  // A change of letter case only is a rename of the item itself, unless another item has
  // that spelling on a store that tells letter case apart.
  writeTextFile(drive.at("B.txt"), "B");
  // This part needs a file system on which b.txt and B.txt are two files. The new name differs
  // from the old one in case alone, yet another item holds it, so the rename must not overwrite
  // that one.
  auto onto = drive.existing("b.txt");
  onto->name = "B.txt";
  result = drive.system().modifyItem(onto, FileProviderItemFields::filename, std::nullopt);
  EXPECT_EQ(codeOf(result.error), "-1001");
  EXPECT_EQ(readText(drive.at("B.txt")), "B");
  // Nothing else is called A.txt, so here the same kind of change goes through.
  auto cased = drive.existing("a.txt");
  cased->name = "A.txt";
  result = drive.system().modifyItem(cased, FileProviderItemFields::filename, std::nullopt);
  ASSERT_TRUE(result.item) << codeOf(result.error);
  EXPECT_EQ(readText(drive.at("A.txt")), "a");

  // An identifier the index doesn't know can't be turned into a path, so there is nothing to
  // rename.
  auto unknown = drive.newItem("c.txt");
  unknown->identifier = "4F1B2C3D-0000-4000-8000-000000000000";
  result = drive.system().modifyItem(unknown, FileProviderItemFields::filename, std::nullopt);
  EXPECT_EQ(codeOf(result.error), "-1005");
}

// Only a rename in place that changes letter case may find the item itself at its new path;
// a move into a folder spelled otherwise finds whatever that folder holds, and must not
// replace or merge it.
TEST(FileProviderExtension, MovesIntoAFolderSpelledOtherwiseAreRefusedWhenTheNameIsTaken) {
  Drive drive;
  writeTextFile(drive.at("A/x.txt"), "upper");
  writeTextFile(drive.at("a/x.txt"), "lower");
  writeTextFile(drive.at("A/sub/one.txt"), "1");
  writeTextFile(drive.at("a/sub/two.txt"), "2");
  auto twoID = drive.idOf("a/sub/two.txt");
  auto lower = drive.idOf("a");

  // The target "a/x.txt" equals the source "A/x.txt" but for letter case. Comparing whole paths
  // without case would take it for the item itself and let the move replace the other file.
  auto file = drive.existing("A/x.txt");
  file->parent = lower;
  auto result =
      drive.system().modifyItem(file, FileProviderItemFields::parentItemIdentifier, std::nullopt);
  EXPECT_EQ(codeOf(result.error), "-1001");
  // The same for folders, where the damage would be a merge: one.txt would land beside two.txt.
  auto folder = drive.existing("A/sub");
  folder->parent = lower;
  result =
      drive.system().modifyItem(folder, FileProviderItemFields::parentItemIdentifier, std::nullopt);
  EXPECT_EQ(codeOf(result.error), "-1001");

  EXPECT_EQ(readText(drive.at("A/x.txt")), "upper");
  EXPECT_EQ(readText(drive.at("a/x.txt")), "lower");
  EXPECT_TRUE(drive.exists("A/sub/one.txt"));
  EXPECT_FALSE(drive.exists("a/sub/one.txt"));
  // The refused move has to leave the index alone too; the file already in the target folder keeps
  // its path and identifier.
  EXPECT_EQ(drive.context().index.path(twoID), "a/sub/two.txt");
}

TEST(FileProviderExtension, DeleteFilesAndFolders) {
  Drive drive;
  writeTextFile(drive.at("a.txt"), "a");
  writeTextFile(drive.at("Full/inner/x.txt"), "x");
  std::filesystem::create_directories(drive.at("Empty"));
  auto innerID = drive.idOf("Full/inner/x.txt");
  auto fullID = drive.idOf("Full");

  EXPECT_EQ(codeOf(drive.system().deleteItem(drive.idOf("a.txt")).error), "none");
  EXPECT_FALSE(drive.exists("a.txt"));
  EXPECT_EQ(codeOf(drive.system().deleteItem(drive.idOf("Empty")).error), "none");
  EXPECT_FALSE(drive.exists("Empty"));

  // A folder with something in it is deleted only when the recursive option is given. Without it
  // the call fails and nothing in the folder is touched.
  EXPECT_EQ(codeOf(drive.system().deleteItem(fullID).error), "-1007");
  EXPECT_TRUE(drive.exists("Full/inner/x.txt"));
  auto call = drive.system().startDeleteItem(fullID, FileProviderDeleteItemOptions::recursive);
  EXPECT_EQ(codeOf(call->wait(drive.system().timeout()).error), "none");
  // The completion handler can run before the task has ended, and the progress is checked once it
  // has.
  drive.extension().waitForTasks();
  EXPECT_EQ(call->progress->completedUnitCount(), 1);
  EXPECT_FALSE(drive.exists("Full"));
  // The index forgets everything below the folder along with the folder itself; a leftover entry
  // would point to a path that is gone.
  EXPECT_EQ(drive.context().index.path(innerID), std::nullopt);
  EXPECT_EQ(drive.context().index.path(fullID), std::nullopt);

  // Nothing to do: the root, an identifier the index does not hold.
  EXPECT_EQ(
      codeOf(drive.system().deleteItem(std::string(platform::rootContainerItemIdentifier)).error),
      "none");
  EXPECT_EQ(codeOf(drive.system().deleteItem("4F1B2C3D-0000-4000-8000-000000000000").error),
            "none");
  // Deleting the root is reported as done, but the drive's folder must still stand.
  EXPECT_TRUE(std::filesystem::is_directory(drive.at("")));

  // Gone already: the index forgets it, so a new item there gets a new identifier.
  writeTextFile(drive.at("gone/g.txt"), "g");
  auto goneID = drive.idOf("gone");
  auto childID = drive.idOf("gone/g.txt");
  // Removed behind the provider's back, so the index still holds both identifiers when the delete
  // arrives.
  std::filesystem::remove_all(drive.at("gone"));
  EXPECT_EQ(codeOf(drive.system().deleteItem(goneID).error), "none");
  EXPECT_EQ(drive.context().index.path(goneID), std::nullopt);
  EXPECT_EQ(drive.context().index.path(childID), std::nullopt);
  writeTextFile(drive.at("gone/g.txt"), "new");
  // The old identifier was given up with the deletion, so the new file at the same path isn't
  // taken for the deleted one.
  EXPECT_NE(drive.idOf("gone/g.txt"), childID);
}

// The write counters cover each write from before its task until after its completion,
// whatever its outcome; lookups are not writes.
TEST(FileProviderExtension, WritesAreCountedUntilAfterTheirCompletion) {
  Drive drive;
  // Both numbers are read under one lock, so they belong to the same moment.
  auto counters = [&] {
    std::lock_guard lock(drive.context().lock);
    return Counters(drive.context().writesRunning, drive.context().writesFinished);
  };
  // Completion handlers run outside the test's own flow, so the list they fill has a lock of its
  // own.
  std::mutex seenLock;
  std::vector<Counters> seen;
  auto note = [&] {
    std::lock_guard lock(seenLock);
    seen.push_back(counters());
  };

  drive.extension().createItem(drive.newItem("a.txt"), {}, drive.scratch("a", "a"), {},
                               [&](auto, auto, auto, auto) { note(); });
  // Waiting between the calls lets a write's count settle before the next one starts; otherwise
  // the pairs would depend on timing.
  drive.extension().waitForTasks();
  // A name that is refused still counts as a write, from start to finish.
  drive.extension().createItem(drive.newItem(".DS_Store"), {}, std::nullopt, {},
                               [&](auto, auto, auto, auto) { note(); });
  drive.extension().waitForTasks();
  drive.extension().deleteItem(drive.idOf("a.txt"), {}, {}, [&](auto) { note(); });
  drive.extension().waitForTasks();
  drive.extension().itemForIdentifier(std::string(platform::rootContainerItemIdentifier),
                                      [&](auto, auto) { note(); });
  drive.extension().waitForTasks();

  ASSERT_EQ(seen.size(), 4u);
  // Inside its own handler the first write is still running and none has finished. The refused
  // creation sees one finished, the delete sees two, and the lookup sees three finished and none
  // running, as it isn't counted itself.
  EXPECT_EQ(seen[0], Counters(1, 0));
  EXPECT_EQ(seen[1], Counters(1, 1));
  EXPECT_EQ(seen[2], Counters(1, 2));
  EXPECT_EQ(seen[3], Counters(0, 3));
  EXPECT_EQ(counters(), Counters(0, 3));
}

// A store without folder markers (the memory backend keeps no empty folder inside a bucket):
// the new folder is answered as asked and keeps its identifier.
TEST(FileProviderExtension, NewFolderOnAStoreWithoutFolderMarkers) {
  Drive drive("memory", "bucket");
  // Creates the bucket, which is this drive's root, before anything can be put into it.
  drive.context().fs.mkdir("");
  auto made = drive.system().createItem(drive.folder("Sub"), std::nullopt);
  ASSERT_TRUE(made.item) << codeOf(made.error);
  EXPECT_EQ(made.item->filename(), "Sub");
  EXPECT_EQ(made.item->contentType(), UniformType::folder());
  EXPECT_EQ(drive.context().index.path(made.item->itemIdentifier()), "Sub");
  // Looking the folder up finds nothing although its creation succeeded. So the answer has to be
  // built from the request, and a failed lookup must not be reported as a failed creation.
  EXPECT_FALSE(drive.context().fs.stat("Sub"));

  // Files go into it as into any folder.
  auto inside = drive.system().createItem(drive.newItem("x.txt", made.item->itemIdentifier()),
                                          drive.scratch("x", "x"));
  ASSERT_TRUE(inside.item) << codeOf(inside.error);
  // The parent is still the identifier handed out for the empty folder, so the system sees the
  // file in the folder it created.
  EXPECT_EQ(inside.item->parentItemIdentifier(), made.item->itemIdentifier());
}

TEST(FileProviderExtension, SignalsTheWorkingSetThroughTheManager) {
  Drive drive;
  // Building the drive has already called the service; clearing leaves just the calls of this
  // test.
  drive.service().clearCalls();
  BackgroundTasks tasks;
  FileProviderExtension::signalWorkingSet(drive.domain(), tasks);
  // The signal is sent from a background task, so its record can be read only once the tasks are
  // idle.
  tasks.waitUntilIdle();
  EXPECT_EQ(drive.service().calls("signalEnumerator"),
            (std::vector<platform::FileProviderServiceCall>{
                {"signalEnumerator", drive.domain().identifier,
                 std::string(platform::workingSetContainerItemIdentifier)}}));

  // Without a manager, and with a manager that fails, nothing happens and nothing escapes.
  drive.service().withholdManagers(true);
  FileProviderExtension::signalWorkingSet(drive.domain(), tasks);
  tasks.waitUntilIdle();
  drive.service().withholdManagers(false);
  drive.service().failNext(
      "signalEnumerator",
      std::make_exception_ptr(FileProviderError(FileProviderError::noSuchItem)));
  FileProviderExtension::signalWorkingSet(drive.domain(), tasks);
  tasks.waitUntilIdle();
  // The first signal and the failing one reached a manager and were recorded. The one sent while
  // managers were withheld had none to reach, which makes two and not three.
  EXPECT_EQ(drive.service().calls("signalEnumerator").size(), 2u);
}

// A re-check that runs while a write is under way lists nothing; the next one, after the
// write has ended, sees what the write made.
TEST(FileProviderExtension, ARecheckBesideAWriteComparesNothing) {
  Drive drive;
  writeTextFile(drive.at("old.txt"), "o");
  std::optional<ProviderContext::Changes> during;
  // The handler runs while its write still counts as running, which gives a re-check inside a
  // write without relying on timing. A comparison at that point could report the provider's own
  // half-finished change as someone else's.
  drive.extension().createItem(
      drive.newItem("new.txt"), {}, drive.scratch("n", "n"), {},
      [&](auto, auto, auto, auto) { during = drive.context().recheckFolders(); });
  drive.extension().waitForTasks();
  ASSERT_TRUE(during);
  EXPECT_TRUE(during->empty());

  // Nothing was lost by the skipped re-check: the root is still due, and this one reports both
  // files.
  auto after = drive.context().recheckFolders();
  std::vector<std::string> names;
  for (const auto& item : after.updated) names.push_back(item->filename());
  // Sorted because the order of the findings isn't what is tested.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"new.txt", "old.txt"}));
}

namespace {

// A provider whose engine is a loopback stub the test scripts: for failures the real engine
// cannot be made to show on cue.
struct ScriptedExtension {
  // Declared first, so the engine outlives the extension that talks to it.
  tarnwick::testing::ScriptedEngine engine;
  TemporaryDirectory temporary;
  platform::FileProviderDomain domain{tarnwick::testing::freshConnectionID(), "Scripted"};
  std::shared_ptr<platform::FileProviderRecordingService> service =
      std::make_shared<platform::FileProviderRecordingService>(temporary.path());
  std::shared_ptr<FileProviderExtension> extension;
  std::optional<platform::FileProviderScriptedSystem> system;

  explicit ScriptedExtension(tarnwick::testing::ScriptedEngine::Handler handler)
      : engine(std::move(handler)) {
    service->addDomain(domain);
    platform::FileProviderService::setShared(service);
    extension = std::make_shared<FileProviderExtension>(
        domain, ProviderContext::Options{engine.daemon, nullptr});
    // The system shares an extension made here instead of making its own, so that it can be given
    // the scripted engine.
    system.emplace(extension);
  }
  // Both the system and this object hold the extension, so both let go of it before the service is
  // taken away.
  ~ScriptedExtension() {
    extension->waitForTasks();
    system.reset();
    extension.reset();
    platform::FileProviderService::setShared(nullptr);
  }
  std::string idOf(const std::string& path) {
    return extension->context()->index.identifier(path).value();
  }
};

using tarnwick::testing::engineEntry;
using tarnwick::testing::engineFailure;
using tarnwick::testing::ScriptedEngine;

// Answers status requests for jobs and passes the other commands on. Long operations return a job
// ID that the provider then asks about; here a job has ended by the first question, in success or
// in "disk full". The flag is held by reference and must outlive the engine.
ScriptedEngine::Handler jobs(std::atomic<bool>& jobFails, ScriptedEngine::Handler others) {
  return [&jobFails, others](const std::string& command, const JSON& body) {
    if (command == "job/status") {
      if (jobFails)
        return ScriptedEngine::reply(
            JSON{{"finished", true}, {"success", false}, {"error", "disk full"}});
      return ScriptedEngine::reply(
          JSON{{"finished", true}, {"success", true}, {"output", JSON::object()}});
    }
    return others(command, body);
  };
}

}  // namespace

// The download lands in the temporary folder; a failed one leaves nothing there, and a failed
// second lookup leaves the first one's item as the answer.
TEST(FileProviderExtensionScripted, FetchFailures) {
  // A download looks the item up twice, before and after the transfer. Even counts succeed and odd
  // ones fail, so in the first fetch the second lookup is the one that fails.
  std::atomic<int> stats{0};
  std::atomic<bool> jobFails{false};
  ScriptedExtension drive(jobs(jobFails, [&](const std::string& command, const JSON& body) {
    if (command == "operations/stat") {
      if (stats++ % 2 == 0)
        return ScriptedEngine::reply(JSON{{"item", engineEntry("a.txt", false, 5)}});
      return engineFailure("quota exceeded");
    }
    if (command == "operations/copyfile") {
      // Plays the engine's part by writing the file where the provider asked for it. The failing
      // run writes it too, so there is a file to clear away.
      writeTextFile(body.value("dstRemote", std::string()), "hello");
      return ScriptedEngine::reply(JSON{{"jobid", 7}});
    }
    return ScriptedEngine::reply(JSON::object());
  }));

  auto fetched = drive.system->fetchContents(drive.idOf("a.txt"));
  ASSERT_TRUE(fetched.contents) << codeOf(fetched.error);
  EXPECT_EQ(readText(*fetched.contents), "hello");
  EXPECT_EQ(fetched.item->documentSize(), 5);
  // Shows that the second lookup took place and failed, which leaves the answered size of 5 to the
  // first. It also leaves the count even, so the next fetch starts with a lookup that succeeds.
  EXPECT_EQ(stats, 2);
  std::filesystem::remove(*fetched.contents);

  jobFails = true;
  // The lookup works and the job fails with "disk full", which has no code of its own and arrives
  // as the generic 512.
  auto failed = drive.system->fetchContents(drive.idOf("a.txt"));
  EXPECT_EQ(codeOf(failed.error), "NSCocoaErrorDomain 512");
  EXPECT_FALSE(failed.contents);
  EXPECT_FALSE(failed.item);
  EXPECT_TRUE(std::filesystem::is_empty(drive.temporary.path() / drive.domain.identifier));
}

// An engine error that says the item is gone counts as a done delete, and the index forgets
// the path; any other error reaches the system and the index keeps it.
TEST(FileProviderExtensionScripted, DeleteErrors) {
  // Looking up any path succeeds, and just "folder" is a folder. So both deletes get past the
  // lookup, and the errors come from the deletion itself: the purge through its job, the file's at
  // once.
  ScriptedExtension drive([&](const std::string& command, const JSON& body) {
    auto remote = body.value("remote", std::string());
    if (command == "operations/stat")
      return ScriptedEngine::reply(JSON{{"item", engineEntry(remote, remote == "folder")}});
    if (command == "operations/purge") return ScriptedEngine::reply(JSON{{"jobid", 9}});
    if (command == "job/status")
      return ScriptedEngine::reply(
          JSON{{"finished", true}, {"success", false}, {"error", "directory not found"}});
    if (command == "operations/deletefile") return engineFailure("quota exceeded");
    return ScriptedEngine::reply(JSON::object());
  });
  // Asked for before the deletes, because the index must hold the paths for forgetting and keeping
  // to show.
  auto folderID = drive.idOf("folder");
  auto childID = drive.idOf("folder/x.txt");
  auto fileID = drive.idOf("file.txt");

  EXPECT_EQ(
      codeOf(drive.system->deleteItem(folderID, FileProviderDeleteItemOptions::recursive).error),
      "none");
  // The child is forgotten together with the folder, although the engine never confirmed a
  // deletion.
  EXPECT_EQ(drive.extension->context()->index.path(childID), std::nullopt);
  auto failed = drive.system->deleteItem(fileID);
  EXPECT_EQ(codeOf(failed.error), "NSCocoaErrorDomain 512");
  // The file may still exist, so its identifier has to stay valid for another attempt.
  EXPECT_EQ(drive.extension->context()->index.path(fileID), "file.txt");
}

// On a service that ignores letter case the new spelling finds the item itself, under its old
// spelling: the rename goes ahead.
TEST(FileProviderExtensionScripted, CaseOnlyRenameOnAServiceThatIgnoresCase) {
  // Whatever path is asked for, the lookup answers with "notes.txt", as a service does that finds
  // "Notes.txt" under the stored spelling. The new name thus looks taken, by the very item that is
  // being renamed.
  ScriptedExtension drive([&](const std::string& command, const JSON&) {
    if (command == "operations/stat")
      return ScriptedEngine::reply(JSON{{"item", engineEntry("notes.txt", false, 1)}});
    if (command == "operations/movefile") return ScriptedEngine::reply(JSON{{"jobid", 3}});
    if (command == "job/status")
      return ScriptedEngine::reply(
          JSON{{"finished", true}, {"success", true}, {"output", JSON::object()}});
    return ScriptedEngine::reply(JSON::object());
  });
  // Identifier and name are enough here, because the change names the filename alone.
  auto item = std::make_shared<FileProviderBasicItem>();
  item->identifier = drive.idOf("notes.txt");
  item->name = "Notes.txt";
  auto result = drive.system->modifyItem(item, FileProviderItemFields::filename, std::nullopt);
  EXPECT_EQ(codeOf(result.error), "none");
  auto commands = drive.engine.commands();
  // Success alone could also mean that the provider saw nothing to do; the recorded command shows
  // that the engine was asked to move the file.
  EXPECT_NE(std::find(commands.begin(), commands.end(), "operations/movefile"), commands.end());
  // The identifier stays the same and now leads to the new spelling.
  EXPECT_EQ(drive.extension->context()->index.path(item->identifier), "Notes.txt");
}
