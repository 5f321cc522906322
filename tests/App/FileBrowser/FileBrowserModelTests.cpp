#include <gtest/gtest.h>

#include <QImage>
#include <algorithm>

#include "App/FileBrowser/FileBrowserFormat.h"
#include "App/FileBrowser/FileBrowserTestSupport.h"
#include "App/Transfers/TransfersViewModel.h"
#include "Platform/Foundation/Files.h"
#include "Shared/RcloneJobTestSupport.h"
#include "Shared/SharedContainer.h"
#include "Shared/TransferLog.h"

namespace tarnwick {
namespace {

using testing::BrowserDrive;
using testing::BrowserUnderTest;
using testing::readText;
using testing::setModificationTime;
using testing::settle;
using testing::writeTextFile;
using Key = FileBrowserSort::Key;

RemoteEntry file(std::string name, std::int64_t size, std::optional<double> time = std::nullopt) {
  RemoteEntry entry{name, name, size, std::nullopt, false};
  if (time) entry.modTime = platform::Date{*time};
  return entry;
}

RemoteEntry folder(std::string name, std::optional<double> time = std::nullopt) {
  auto entry = file(std::move(name), 0, time);
  entry.isDir = true;
  return entry;
}

std::vector<std::string> namesOf(const std::vector<RemoteEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& entry : entries) names.push_back(entry.name);
  return names;
}

std::vector<std::string> messages(const std::vector<Alert>& alerts) {
  std::vector<std::string> result;
  for (const auto& alert : alerts) result.push_back(alert.message);
  return result;
}

// Lets a work run on its worker until the test releases it.
struct Gate {
  std::mutex mutex;
  std::condition_variable_any opened;
  bool open = false;
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    opened.notify_all();
  }
  void wait(std::stop_token stop) {
    std::unique_lock lock(mutex);
    opened.wait(lock, stop, [&] { return open; });
  }
};

TEST(FileBrowserSorting, FoldersFirstUnderEveryKeyAndNaturalNameOrder) {
  std::vector<RemoteEntry> entries{file("file10.txt", 5, 300), folder("Zeta", 100),
                                   file("file2.txt", 900), file("File1.txt", 5, 200),
                                   folder("alpha", 400)};
  struct Case {
    FileBrowserSort order;
    std::vector<std::string> expected;
  } cases[] = {
      {{Key::name, true}, {"alpha", "Zeta", "File1.txt", "file2.txt", "file10.txt"}},
      {{Key::name, false}, {"Zeta", "alpha", "file10.txt", "file2.txt", "File1.txt"}},
      // Equal sizes keep the listing's order; folders stay on top even when largest first.
      {{Key::size, false}, {"Zeta", "alpha", "file2.txt", "file10.txt", "File1.txt"}},
      {{Key::size, true}, {"Zeta", "alpha", "file10.txt", "File1.txt", "file2.txt"}},
      // An entry without a time is the oldest.
      {{Key::modified, true}, {"Zeta", "alpha", "file2.txt", "File1.txt", "file10.txt"}},
      {{Key::modified, false}, {"alpha", "Zeta", "file10.txt", "File1.txt", "file2.txt"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(namesOf(FileBrowserModel::sortEntries(entries, {c.order})), c.expected)
        << int(c.order.key) << " " << c.order.ascending;
}

TEST(FileBrowserTexts, SizesAndNames) {
  struct Size {
    std::int64_t bytes;
    const char* text;
  } sizes[] = {{0, "Zero KB"},
               {1, "1 byte"},
               {999, "999 bytes"},
               {1000, "1 KB"},
               {1499, "1 KB"},
               {1500, "2 KB"},
               {999'600, "1 MB"},
               {1'500'000, "1.5 MB"},
               {1'000'000, "1 MB"},
               {2'254'000'000, "2.25 GB"},
               {3'000'000'000'000, "3 TB"}};
  for (const auto& size : sizes) EXPECT_EQ(fileSizeText(size.bytes), size.text) << size.bytes;

  // Names from the remote that can't become a file name here, and some that can.
  for (std::string bad : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                          std::string("/"), std::string("a\0b", 3), std::string(256, 'x')})
    EXPECT_TRUE(localNameProblem(bad)) << bad;
  for (std::string good :
       {std::string("..."), std::string(".hidden"), std::string("名前.txt"), std::string("a\\b"),
        std::string("-rf"), std::string(" x "), std::string(255, 'x')})
    EXPECT_FALSE(localNameProblem(good)) << good;

  // Names the user types.
  for (std::string bad :
       {"", ".", "..", "a/b", "tab\there", "line\nbreak", "del\x7f", "c1\xc2\x85"})
    EXPECT_FALSE(isUsableTypedName(bad)) << bad;
  for (std::string good : {"New Folder", "...", ".config", "Ünïcödé", "a\\b"})
    EXPECT_TRUE(isUsableTypedName(good)) << good;

  for (auto risky : {"setup.sh", "Tool.AppImage", "launcher.desktop", "x.py", "app.EXE"})
    EXPECT_TRUE(mayRunPrograms(risky)) << risky;
  EXPECT_TRUE(mayRunPrograms("noextension", "#!/bin/sh\n"));
  EXPECT_TRUE(mayRunPrograms("program",
                             "\x7f"
                             "ELF\x02"));
  EXPECT_FALSE(mayRunPrograms("notes.txt", "hello"));
  // What the desktop runs by its type database, by name and by content.
  for (auto [name, head] : std::vector<std::pair<std::string, std::string>>{
           {"setup", std::string("MZ\x90\0\x03\0\0\0\x04\0\0\0\xff\xff", 14)},
           {"launcher.kdelnk", "[KDE Desktop Entry]\n"},
           {"app.jnlp", "<?xml version=\"1.0\"?>\n<jnlp codebase=\"https://example.com/\">"},
           {"org.example.App.flatpakref", "[Flatpak Ref]\nName=org.example.App\n"},
           {"tool.flatpak", ""}}) {
    EXPECT_TRUE(mayRunPrograms(name, head)) << name;
  }
  for (auto [name, head] : std::vector<std::pair<std::string, std::string>>{
           {"photo.jpg", "\xff\xd8\xff\xe0"},
           {"report.pdf", "%PDF-1.7\n"},
           {"README", "Read me first.\n"}})
    EXPECT_FALSE(mayRunPrograms(name, head)) << name;

  // Names that read as something they are not, written out.
  EXPECT_EQ(misleadingNameShown("invoice\u202Efdp.txt"), "invoice<U+202E>fdp.txt");
  EXPECT_EQ(misleadingNameShown("a\u200Bb\u2066c\u2069.pdf"), "a<U+200B>b<U+2066>c<U+2069>.pdf");
  EXPECT_EQ(misleadingNameShown("line\nbreak\x7f.txt"), "line<U+000A>break<U+007F>.txt");
  EXPECT_EQ(misleadingNameShown("bad\xff.txt"), "bad<0xFF>.txt");
  EXPECT_EQ(misleadingNameShown("tag\U000E0041.txt"), "tag<U+E0041>.txt");
  for (auto plain : {"Ünïcödé résumé.pdf", "日本語のファイル.txt", "עברית.txt", "plain name"})
    EXPECT_EQ(misleadingNameShown(plain), std::nullopt) << plain;
}

TEST(FileBrowserEngine, ListsMovesBetweenFoldersAndGoesUp) {
  BrowserDrive drive;
  writeTextFile(drive.at("b.txt"), "bb");
  writeTextFile(drive.at("Projects/2024/plan.txt"), "plan");
  writeTextFile(drive.at("Projects/notes10.txt"), "x");
  writeTextFile(drive.at("Projects/notes9.txt"), "x");
  BrowserUnderTest browser(drive);

  EXPECT_EQ(browser.names(), (std::vector<std::string>{"Projects", "b.txt"}));
  EXPECT_EQ(browser->title(), "Work Files");
  EXPECT_EQ(browser->subtitle(), "");
  EXPECT_FALSE(browser->canGoBack());
  EXPECT_EQ(browser->overlay(), FileBrowserModel::Overlay::none);
  auto text = browser.entry("b.txt");
  EXPECT_EQ(text.size, 2);
  EXPECT_TRUE(text.modTime);

  browser->open(browser.entry("Projects"));
  EXPECT_TRUE(browser->loading());
  EXPECT_EQ(browser->overlay(), FileBrowserModel::Overlay::loading);
  settle(*browser.model);
  EXPECT_EQ(browser.names(), (std::vector<std::string>{"2024", "notes9.txt", "notes10.txt"}));
  browser->open(browser.entry("Projects/2024"));
  settle(*browser.model);
  EXPECT_EQ(browser->path(), "Projects/2024");
  EXPECT_EQ(browser->title(), "2024");
  EXPECT_EQ(browser->subtitle(), "Work Files");
  EXPECT_TRUE(browser->canGoBack());

  browser->goUp();
  EXPECT_EQ(browser->path(), "Projects");
  browser->goUp();
  EXPECT_EQ(browser->path(), "");
  settle(*browser.model);
  EXPECT_EQ(browser.names(), (std::vector<std::string>{"Projects", "b.txt"}));

  // A folder that went away shows the engine's reason instead of rows.
  std::filesystem::remove_all(drive.at("Projects"));
  browser->open(folder("Projects"));
  settle(*browser.model);
  EXPECT_EQ(browser->overlay(), FileBrowserModel::Overlay::failure);
  EXPECT_TRUE(browser->entries().empty());
  EXPECT_FALSE(browser->failure().value_or("").empty());
  EXPECT_TRUE(browser.dialogs->takeAlerts().empty());
}

TEST(FileBrowserEngine, OnlyTheNewestListingLands) {
  BrowserDrive drive;
  writeTextFile(drive.at("Old/one.txt"), "1");
  writeTextFile(drive.at("New/two.txt"), "2");
  BrowserUnderTest browser(drive);

  std::vector<std::vector<std::string>> landed;
  std::vector<bool> loadingSeen;
  browser->subscribe([&](FileBrowserModel::Property property) {
    if (property == FileBrowserModel::Property::entries) landed.push_back(browser.names());
    if (property == FileBrowserModel::Property::loading) loadingSeen.push_back(browser->loading());
  });
  // "Gone" fails, "Old" succeeds, and "New" is where the user ends up: neither earlier
  // result, nor the error, may reach the window, whichever order they arrive in.
  browser->open(folder("Gone"));
  browser->open(folder("Old"));
  browser->goUp();
  browser->open(folder("New"));
  settle(*browser.model);
  EXPECT_EQ(landed, (std::vector<std::vector<std::string>>{{"two.txt"}}));
  EXPECT_EQ(loadingSeen.back(), false);
  EXPECT_EQ(std::count(loadingSeen.begin(), loadingSeen.end(), false), 1);
  EXPECT_FALSE(browser->failure());
}

TEST(FileBrowserEngine, EnableRulesMenusAndDrops) {
  BrowserDrive drive;
  writeTextFile(drive.at("a.txt"), "a");
  writeTextFile(drive.at("Folder/x"), "x");
  BrowserUnderTest browser(drive);
  using Action = FileBrowserModel::MenuItem::Action;
  auto actions = [&](std::optional<std::string> row) {
    std::vector<Action> result;
    for (const auto& item : browser->contextMenu(row)) result.push_back(item.action);
    return result;
  };
  EXPECT_EQ(actions("a.txt"),
            (std::vector<Action>{Action::open, Action::preview, Action::download, Action::divider,
                                 Action::rename, Action::remove}));
  EXPECT_EQ(actions("Folder"),
            (std::vector<Action>{Action::open, Action::divider, Action::rename, Action::remove}));
  EXPECT_TRUE(actions(std::nullopt).empty());
  EXPECT_TRUE(actions("not-listed").empty());

  EXPECT_FALSE(browser->canPreview());
  browser->setSelection("Folder");
  EXPECT_FALSE(browser->canPreview());
  browser->setSelection("a.txt");
  EXPECT_TRUE(browser->canPreview());
  EXPECT_TRUE(browser->canAdd());

  // While an operation runs: no preview, no Add, no drops; Back and the menus stay.
  auto gate = std::make_shared<Gate>();
  browser->perform("Holding…", [gate](const FileBrowserOperation& operation) {
    gate->wait(operation.stopToken());
  });
  EXPECT_EQ(browser->busy(), "Holding…");
  EXPECT_EQ(browser->statusText(), "Holding…");
  EXPECT_FALSE(browser->canPreview());
  EXPECT_FALSE(browser->canAdd());
  EXPECT_FALSE(browser->handleDrop({drive.local("x")}));
  EXPECT_EQ(actions("a.txt").size(), 6u);

  // A second operation shows its text; busy lasts until both have ended.
  auto second = std::make_shared<Gate>();
  browser->perform("Second…", [second](const FileBrowserOperation& operation) {
    second->wait(operation.stopToken());
  });
  EXPECT_EQ(browser->busy(), "Second…");
  second->release();
  ASSERT_TRUE(testing::pumpUntil([&] { return browser->runningOperations() == 1; }));
  EXPECT_EQ(browser->busy(), "Holding…");
  gate->release();
  settle(*browser.model);
  EXPECT_FALSE(browser->busy());
  EXPECT_TRUE(browser->canPreview());
  EXPECT_EQ(browser->statusText().rfind("Drag files or folders here", 0), 0u);
  EXPECT_TRUE(browser.dialogs->takeAlerts().empty());

  // Web links are never dropped; a file among them is.
  EXPECT_FALSE(browser->handleDrop({std::nullopt, std::nullopt}));
  EXPECT_FALSE(browser->handleDrop({}));
}

TEST(FileBrowserEngine, CancellingACopyShowsNoAlert) {
  BrowserDrive drive;
  BrowserUnderTest browser(drive);
  auto progress = std::make_shared<std::shared_ptr<platform::Progress>>();
  browser->perform("Copying…", [progress](const FileBrowserOperation& operation) {
    *progress = operation.transferProgress(100);
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    never.wait(lock, operation.stopToken(), [] { return false; });
    operation.checkCancelled();
  });
  ASSERT_TRUE(testing::pumpUntil([&] { return browser->canCancelBusy(); }));
  EXPECT_EQ(browser->busyProgress(), 0.0);
  browser->cancelBusy();
  settle(*browser.model);
  EXPECT_TRUE((*progress)->isCancelled());
  EXPECT_TRUE(browser.dialogs->takeAlerts().empty());
}

TEST(FileBrowserEngine, UploadsFilesAndFolderTrees) {
  BrowserDrive drive;
  std::filesystem::create_directories(drive.at("work"));
  BrowserUnderTest browser(drive);
  writeTextFile(drive.local("Docs/x/y.txt"), "why");
  writeTextFile(drive.local("Docs/.DS_Store"), "junk");
  writeTextFile(drive.local("Docs/x/.DS_Store"), "junk");
  std::filesystem::create_directories(drive.local("Docs/Empty"));
  std::filesystem::create_symlink("/etc", drive.local("Docs/link"));
  writeTextFile(drive.local("a.txt"), "top");
  writeTextFile(drive.local("loose/.DS_Store"), "given directly");

  // Into the root: plain names, no leading "/".
  browser->confirmAndUpload({drive.local("a.txt"), drive.local("loose/.DS_Store")});
  settle(*browser.model);
  EXPECT_EQ(readText(drive.at("a.txt")), "top");
  EXPECT_EQ(readText(drive.at(".DS_Store")), "given directly");
  EXPECT_EQ(browser.names(), (std::vector<std::string>{"work", ".DS_Store", "a.txt"}));

  browser->open(browser.entry("work"));
  settle(*browser.model);
  int reloads = browser->reloads();
  browser->confirmAndUpload({drive.local("Docs") / ""});
  settle(*browser.model);
  EXPECT_EQ(readText(drive.at("work/Docs/x/y.txt")), "why");
  EXPECT_TRUE(std::filesystem::is_directory(drive.at("work/Docs/Empty")));
  EXPECT_FALSE(drive.exists("work/Docs/.DS_Store"));
  EXPECT_FALSE(drive.exists("work/Docs/x/.DS_Store"));
  EXPECT_FALSE(drive.exists("work/Docs/link"));
  EXPECT_EQ(browser->reloads(), reloads + 1);
  EXPECT_EQ(browser.names(), (std::vector<std::string>{"Docs"}));
  EXPECT_TRUE(browser.dialogs->takeAlerts().empty());
  // Staging copies are gone.
  EXPECT_TRUE(std::filesystem::is_empty(drive.local("copies/Temporary")));

  // The second of three fails: the first is there, the third never tried, one alert, no reload.
  writeTextFile(drive.local("one.txt"), "1");
  writeTextFile(drive.local("three.txt"), "3");
  reloads = browser->reloads();
  browser->confirmAndUpload(
      {drive.local("one.txt"), drive.local("missing.txt"), drive.local("three.txt")});
  settle(*browser.model);
  EXPECT_TRUE(drive.exists("work/one.txt"));
  EXPECT_FALSE(drive.exists("work/three.txt"));
  EXPECT_EQ(browser.dialogs->takeAlerts().size(), 1u);
  EXPECT_EQ(browser->reloads(), reloads);
  EXPECT_TRUE(std::filesystem::is_empty(drive.local("copies/Temporary")));
}

TEST(FileBrowserEngine, UploadAsksBeforeReplacing) {
  for (bool caseInsensitive : {false, true}) {
    SCOPED_TRACE(caseInsensitive);
    BrowserDrive drive(caseInsensitive);
    for (auto name : {"a.txt", "b.txt", "c.txt"}) writeTextFile(drive.at(name), "server");
    BrowserUnderTest browser(drive);
    EXPECT_EQ(browser->caseInsensitive(), caseInsensitive);
    for (auto name : {"A.txt", "b.txt", "c.txt", "new.txt"})
      writeTextFile(drive.local(name), "mine");

    // One clash, on a service that ignores case only when it differs in case.
    auto clash = caseInsensitive ? "A.txt" : "b.txt";
    browser.dialogs->answers = {1};
    browser->handleDrop({drive.local(clash), std::nullopt, drive.local("new.txt")});
    settle(*browser.model);
    auto alerts = browser.dialogs->takeAlerts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].message, std::string("Replace ") + clash + "?");
    EXPECT_EQ(alerts[0].buttons, (std::vector<std::string>{"Replace", "Cancel"}));
    EXPECT_FALSE(drive.exists("new.txt")) << "Cancel uploads nothing at all";

    browser.dialogs->answers = {0};
    browser->confirmAndUpload(
        {drive.local("A.txt"), drive.local("b.txt"), drive.local("c.txt"), drive.local("new.txt")});
    settle(*browser.model);
    alerts = browser.dialogs->takeAlerts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].message, caseInsensitive ? "Replace 3 items?" : "Replace 2 items?");
    EXPECT_EQ(readText(drive.at("b.txt")), "mine");
    EXPECT_EQ(readText(drive.at("new.txt")), "mine");
  }
}

// A drop is checked against the folder it goes to: while that folder is still listing, or
// when its listing failed, nothing tells what would be replaced, so nothing is sent and the
// user is told. A folder given with a trailing "/" is asked about by its name.
TEST(FileBrowserEngine, ADropIsCheckedAgainstTheFolderItGoesTo) {
  BrowserDrive drive;
  writeTextFile(drive.at("Sub/b.txt"), "server");
  writeTextFile(drive.at("Docs/keep.txt"), "server");
  std::filesystem::create_directories(drive.at("Gone"));
  writeTextFile(drive.local("b.txt"), "mine");
  writeTextFile(drive.local("Docs/keep.txt"), "mine");
  BrowserUnderTest browser(drive);
  browser.dialogs->defaultAnswer = 1;

  // Into "Sub" while its listing runs: the root's listing has no "b.txt" to clash with.
  browser->open(*browser->entry("Sub"));
  ASSERT_TRUE(browser->loading());
  browser->handleDrop({drive.local("b.txt")});
  EXPECT_EQ(browser->runningOperations(), 0);
  auto alerts = browser.dialogs->takeAlerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].message,
            "Nothing was uploaded: this folder's files aren't listed yet. Try again once they "
            "show.");
  settle(*browser.model);
  EXPECT_EQ(readText(drive.at("Sub/b.txt")), "server");
  // Listed, the same drop asks first.
  browser->handleDrop({drive.local("b.txt")});
  settle(*browser.model);
  EXPECT_EQ(messages(browser.dialogs->takeAlerts()), std::vector<std::string>{"Replace b.txt?"});
  EXPECT_EQ(readText(drive.at("Sub/b.txt")), "server");

  // A folder whose listing failed takes nothing.
  browser->goUp();
  settle(*browser.model);
  std::filesystem::remove_all(drive.at("Gone"));
  browser->open(*browser->entry("Gone"));
  settle(*browser.model);
  ASSERT_TRUE(browser->failure());
  browser->handleDrop({drive.local("b.txt")});
  settle(*browser.model);
  EXPECT_EQ(messages(browser.dialogs->takeAlerts()),
            std::vector<std::string>{"Nothing was uploaded: this folder couldn't be listed. "
                                     "Refresh it, then try again."});
  EXPECT_FALSE(drive.exists("Gone"));

  // A dragged folder path ending in "/".
  browser->goUp();
  settle(*browser.model);
  browser->handleDrop({std::filesystem::path(drive.local("Docs").string() + "/")});
  settle(*browser.model);
  EXPECT_EQ(messages(browser.dialogs->takeAlerts()), std::vector<std::string>{"Replace Docs?"});
  EXPECT_EQ(readText(drive.at("Docs/keep.txt")), "server");
}

TEST(FileBrowserEngine, NewFolderRenameAndDelete) {
  BrowserDrive drive;
  writeTextFile(drive.at("a/b/old.txt"), "old");
  writeTextFile(drive.at("a/b/taken.txt"), "taken");
  writeTextFile(drive.at("old/inside.txt"), "in");
  std::filesystem::create_directories(drive.at("Empty"));
  BrowserUnderTest browser(drive);

  browser->startNewFolder();
  EXPECT_EQ(browser->namingTitle(), "New Folder");
  browser->setNewName(" \tReports\t ");
  browser->commitNaming();
  EXPECT_FALSE(browser->naming());
  settle(*browser.model);
  EXPECT_TRUE(std::filesystem::is_directory(drive.at("Reports")));

  // Names that do nothing at all.
  for (std::string name : {"", "  \t ", "a/b", ".", "..", "bad\nname"}) {
    browser->startNewFolder();
    browser->setNewName(name);
    browser->commitNaming();
    EXPECT_EQ(browser->runningOperations(), 0) << name;
  }

  // A top-level folder, then a file two levels down.
  browser->startRename(browser.entry("old"));
  EXPECT_EQ(browser->namingTitle(), "Rename old");
  EXPECT_EQ(browser->newName(), "old");
  browser->setNewName("new");
  browser->commitNaming();
  settle(*browser.model);
  EXPECT_EQ(readText(drive.at("new/inside.txt")), "in");
  EXPECT_FALSE(drive.exists("old"));

  browser->open(browser.entry("a"));
  settle(*browser.model);
  browser->open(browser.entry("a/b"));
  settle(*browser.model);
  browser->startRename(browser.entry("a/b/old.txt"));
  browser->setNewName("new.txt");
  browser->commitNaming();
  settle(*browser.model);
  EXPECT_EQ(readText(drive.at("a/b/new.txt")), "old");
  EXPECT_TRUE(browser.dialogs->takeAlerts().empty());

  // Onto a name that is taken: asked first; Cancel leaves both, Replace replaces.
  for (int answer : {1, 0}) {
    browser.dialogs->answers = {answer};
    browser->startRename(browser.entry("a/b/new.txt"));
    browser->setNewName("taken.txt");
    browser->commitNaming();
    settle(*browser.model);
    EXPECT_EQ(messages(browser.dialogs->takeAlerts()),
              (std::vector<std::string>{"Replace taken.txt?"}));
    EXPECT_EQ(readText(drive.at("a/b/taken.txt")), answer == 0 ? "old" : "taken");
    EXPECT_EQ(drive.exists("a/b/new.txt"), answer != 0);
  }

  // The same name again leaves an empty folder where it is.
  browser->goUp();
  browser->goUp();
  settle(*browser.model);
  browser->startRename(browser.entry("Empty"));
  browser->commitNaming();
  settle(*browser.model);
  EXPECT_TRUE(std::filesystem::is_directory(drive.at("Empty")));

  // Delete asks with a warning fit for the item; Cancel deletes nothing.
  browser.dialogs->answers = {1, 0, 0};
  browser->confirmDelete(browser.entry("a"));
  browser->confirmDelete(browser.entry("a"));
  settle(*browser.model);
  browser->confirmDelete(browser.entry("Reports"));
  settle(*browser.model);
  auto alerts = browser.dialogs->takeAlerts();
  ASSERT_EQ(alerts.size(), 3u);
  EXPECT_EQ(alerts[0].message, "Delete a?");
  EXPECT_EQ(alerts[0].informative,
            "This deletes the folder and everything in it from the server. It can't be undone.");
  EXPECT_EQ(alerts[0].buttons, (std::vector<std::string>{"Delete", "Cancel"}));
  EXPECT_FALSE(drive.exists("a"));
  EXPECT_FALSE(drive.exists("Reports"));
  EXPECT_EQ(browser.names(), (std::vector<std::string>{"Empty", "new"}));

  writeTextFile(drive.at("gone.txt"), "x");
  browser->reload();
  settle(*browser.model);
  browser->confirmDelete(browser.entry("gone.txt"));
  settle(*browser.model);
  alerts = browser.dialogs->takeAlerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].informative, "This deletes the file from the server. It can't be undone.");
  EXPECT_FALSE(drive.exists("gone.txt"));
}

TEST(FileBrowserEngine, RenameClashFollowsTheServicesLetterCase) {
  BrowserDrive drive(true);
  writeTextFile(drive.at("report.txt"), "mine");
  writeTextFile(drive.at("other.txt"), "other");
  BrowserUnderTest browser(drive);

  // Only the letter case changes: the item itself, nothing to ask.
  browser->startRename(browser.entry("report.txt"));
  browser->setNewName("Report.txt");
  browser->commitNaming();
  settle(*browser.model);
  EXPECT_TRUE(browser.dialogs->takeAlerts().empty());
  EXPECT_EQ(browser.names(), (std::vector<std::string>{"other.txt", "Report.txt"}));

  // Another item in another case is a clash.
  browser.dialogs->answers = {1};
  browser->startRename(browser.entry("Report.txt"));
  browser->setNewName("OTHER.TXT");
  browser->commitNaming();
  settle(*browser.model);
  EXPECT_EQ(messages(browser.dialogs->takeAlerts()),
            (std::vector<std::string>{"Replace OTHER.TXT?"}));
  EXPECT_EQ(readText(drive.at("other.txt")), "other");
}

TEST(FileBrowserEngine, DownloadReplacesOnlyOnceTheCopyIsComplete) {
  BrowserDrive drive;
  writeTextFile(drive.at("report.txt"), "fresh");
  std::filesystem::permissions(drive.at("report.txt"), std::filesystem::perms::owner_all);
  BrowserUnderTest browser(drive);
  auto downloads = drive.local("Downloads");
  writeTextFile(downloads / "report.txt", "old");
  auto contents = [&] {
    std::vector<std::string> names;
    for (const auto& item : std::filesystem::directory_iterator(downloads))
      names.push_back(item.path().filename().string());
    return names;
  };

  browser.dialogs->destination = downloads / "report.txt";
  browser->download(browser.entry("report.txt"));
  settle(*browser.model);
  EXPECT_EQ(browser.dialogs->suggestions,
            (std::vector<std::filesystem::path>{downloads / "report.txt"}));
  EXPECT_EQ(readText(downloads / "report.txt"), "fresh");
  EXPECT_EQ(contents(), (std::vector<std::string>{"report.txt"}));
  auto permissions = std::filesystem::status(downloads / "report.txt").permissions();
  EXPECT_EQ(permissions & std::filesystem::perms::owner_exec, std::filesystem::perms::none);

  // Gone from the server since the listing: the user's file stays as it was.
  writeTextFile(downloads / "report.txt", "kept");
  std::filesystem::remove(drive.at("report.txt"));
  browser->download(browser.entry("report.txt"));
  settle(*browser.model);
  EXPECT_EQ(browser.dialogs->takeAlerts().size(), 1u);
  EXPECT_EQ(readText(downloads / "report.txt"), "kept");
  EXPECT_EQ(contents(), (std::vector<std::string>{"report.txt"}));

  // A cancelled panel starts nothing.
  browser.dialogs->destination.reset();
  browser->download(browser.entry("report.txt"));
  EXPECT_EQ(browser->runningOperations(), 0);
}

TEST(FileBrowserEngine, HostileNamesNeverBecomeLocalPaths) {
  BrowserDrive drive;
  BrowserUnderTest browser(drive);
  writeTextFile(drive.local("copies/Opened/keep"), "");
  for (std::string name : {std::string(".."), std::string("."), std::string(""),
                           std::string("../../escape"), std::string("x\0y", 3)}) {
    auto entry = file(name, 1);
    browser.dialogs->destination = drive.local("Downloads") / "chosen";
    browser->download(entry);
    browser->open(entry);
    browser->quickLook(entry);
    settle(*browser.model);
    auto alerts = browser.dialogs->takeAlerts();
    ASSERT_EQ(alerts.size(), 3u) << name;
    for (const auto& alert : alerts)
      EXPECT_NE(alert.message.find("can’t be used for a file on this computer"), std::string::npos);
    EXPECT_TRUE(browser.dialogs->suggestions.empty()) << "no panel for a name that can't be used";
  }
  EXPECT_TRUE(browser.opener->files().empty());
  EXPECT_FALSE(std::filesystem::exists(drive.local("escape")));
  EXPECT_FALSE(std::filesystem::exists(drive.local("copies/escape")));
}

// A name that reads as something it is not is asked about before it is opened, previewed or
// downloaded; Cancel leaves it where it is.
TEST(FileBrowserEngine, AMisleadingNameIsAskedAboutFirst) {
  BrowserDrive drive;
  std::string name = "invoice\u202Efdp.txt";
  writeTextFile(drive.at(name), "text");
  BrowserUnderTest browser(drive);
  browser.dialogs->destination = drive.local("Downloads/saved.txt");
  std::filesystem::create_directories(drive.local("Downloads"));
  auto entry = browser.entry(name);
  for (auto action : {0, 1, 2}) {
    SCOPED_TRACE(action);
    auto run = [&] {
      if (action == 0) browser->open(entry);
      if (action == 1) browser->quickLook(entry);
      if (action == 2) browser->download(entry);
      settle(*browser.model);
    };
    browser.dialogs->answers = {1};
    run();
    auto alerts = browser.dialogs->takeAlerts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].message, "The name “invoice<U+202E>fdp.txt” holds hidden characters");
    EXPECT_EQ(alerts[0].destructiveButton, 0);
    EXPECT_TRUE(browser.opener->files().empty());
    EXPECT_FALSE(browser->previewing());
    EXPECT_TRUE(browser.dialogs->suggestions.empty());
  }
  // Continue goes on.
  browser.dialogs->answers = {0};
  browser->open(entry);
  settle(*browser.model);
  EXPECT_EQ(browser.opener->files().size(), 1u);
  browser.dialogs->answers = {0};
  browser->download(entry);
  settle(*browser.model);
  EXPECT_EQ(readText(drive.local("Downloads/saved.txt")), "text");
}

// "Open" for a type no application opens says so and offers a copy.
TEST(FileBrowserEngine, OpenWithoutAnApplicationOffersACopy) {
  class NoApplication : public FileOpener {
   public:
    void open(const std::filesystem::path& file) override {
      throw NoApplicationError(file.filename().string());
    }
  };
  BrowserDrive drive;
  writeTextFile(drive.at("model.xyz"), "geometry");
  BrowserUnderTest browser(drive);
  auto opener = std::make_shared<NoApplication>();
  // The desktop's opener in a model of its own, the rest as the test's.
  FileBrowserModel::Options options;
  options.daemon = drive.daemon;
  options.edits = browser.edits;
  options.dialogs = browser.dialogs;
  options.opener = opener;
  options.copies = drive.local("copies");
  options.downloads = drive.local("Downloads");
  options.loadAtStart = true;
  auto model = FileBrowserModel::create(drive.connection, options);
  settle(*model);
  std::filesystem::create_directories(drive.local("Downloads"));
  browser.dialogs->destination = drive.local("Downloads/model.xyz");
  browser.dialogs->answers = {0};
  model->open(*model->entry("model.xyz"));
  settle(*model);
  settle(*model);
  auto alerts = browser.dialogs->takeAlerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].message, "No application on this computer opens “model.xyz”.");
  EXPECT_EQ(alerts[0].buttons, (std::vector<std::string>{"Download a Copy", "Cancel"}));
  EXPECT_EQ(browser.dialogs->suggestions,
            std::vector<std::filesystem::path>{drive.local("Downloads/model.xyz")});
  EXPECT_EQ(readText(drive.local("Downloads/model.xyz")), "geometry");
  model.reset();
}

// The desktop's opener tells an opener that found no application from one that started.
TEST(FileBrowserDesktopOpener, ANonZeroStatusMeansNoApplication) {
  testing::TemporaryDirectory bin;
  auto file = bin.path() / "file.xyz";
  writeTextFile(file, "x");
  const char* saved = std::getenv("PATH");
  std::string path = saved ? saved : "";
  for (auto [status, fails] : {std::pair{3, true}, std::pair{0, false}}) {
    writeTextFile(bin.path() / "xdg-open", "#!/bin/sh\nexit " + std::to_string(status) + "\n");
    std::filesystem::permissions(bin.path() / "xdg-open", std::filesystem::perms::owner_all);
    ::setenv("PATH", (bin.path().string() + ":" + path).c_str(), 1);
    bool threw = false;
    try {
      FileOpener::desktop()->open(file);
    } catch (const NoApplicationError& error) {
      threw = true;
      EXPECT_EQ(error.description(), "No application on this computer opens “file.xyz”.");
    }
    ::setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(threw, fails) << status;
  }
}

TEST(FileBrowserEngine, OpenDownloadsWatchesAndOpensEachCopy) {
  BrowserDrive drive;
  writeTextFile(drive.at("notes.txt"), "notes");
  setModificationTime(drive.at("notes.txt"), 1'709'287'200, 123'456'789);
  writeTextFile(drive.at("setup.sh"), "#!/bin/sh\n");
  writeTextFile(drive.at("data"), "#!/usr/bin/env python3\n");
  BrowserUnderTest browser(drive);

  browser->open(browser.entry("notes.txt"));
  EXPECT_EQ(browser->busy(), "Opening notes.txt…");
  settle(*browser.model);
  browser->open(browser.entry("notes.txt"));
  settle(*browser.model);
  auto opened = browser.opener->files();
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_NE(opened[0], opened[1]);
  auto records = browser.edits->files();
  ASSERT_EQ(records.size(), 2u);
  for (std::size_t index = 0; index < 2; ++index) {
    EXPECT_EQ(opened[index].filename(), "notes.txt");
    EXPECT_EQ(opened[index].parent_path().parent_path(), drive.local("copies/Opened"));
    EXPECT_EQ(readText(opened[index]), "notes");
    EXPECT_EQ(std::filesystem::status(opened[index]).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(records[index].url, opened[index]);
    EXPECT_EQ(records[index].path, "notes.txt");
    ASSERT_TRUE(records[index].remote);
    EXPECT_NEAR(records[index].remote->secondsSince1970, 1'709'287'200.123, 1e-6);
  }
  EXPECT_EQ(std::filesystem::status(drive.local("copies/Opened")).permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_TRUE(browser.edits->isPolling());

  // Files that can run programs are asked about; Cancel neither opens nor watches them.
  browser.dialogs->answers = {1, 0};
  browser->open(browser.entry("setup.sh"));
  settle(*browser.model);
  browser->open(browser.entry("data"));
  settle(*browser.model);
  auto alerts = browser.dialogs->takeAlerts();
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[0].message, "Open “setup.sh”?");
  EXPECT_EQ(alerts[1].message, "Open “data”?");
  opened = browser.opener->files();
  ASSERT_EQ(opened.size(), 3u);
  EXPECT_EQ(opened[2].filename(), "data");
  EXPECT_EQ(browser.edits->files().size(), 3u);
  EXPECT_EQ(std::filesystem::status(opened[2]).permissions() & std::filesystem::perms::owner_exec,
            std::filesystem::perms::none);
}

// The conflict check compares with the server's time from before the download, so a change
// that lands while the copy is on its way is still caught at the first save.
TEST(FileBrowserEngine, OpenReadsTheServerTimeBeforeTheDownload) {
  std::mutex mutex;
  std::vector<std::string> commands;
  testing::ScriptedEngine engine([&](const std::string& command, const JSON& body) {
    using testing::ScriptedEngine;
    {
      std::lock_guard lock(mutex);
      commands.push_back(command);
    }
    JSON item{{"Path", "a.txt"},
              {"Name", "a.txt"},
              {"Size", 1},
              {"IsDir", false},
              {"ModTime", "2024-03-01T10:00:00.000Z"}};
    if (command == "operations/list") return ScriptedEngine::reply(JSON{{"list", {item}}});
    if (command == "operations/stat") return ScriptedEngine::reply(JSON{{"item", item}});
    if (command == "operations/copyfile") {
      writeTextFile(body.at("dstRemote").get<std::string>(), "a");
      return ScriptedEngine::reply(JSON{{"jobid", 1}});
    }
    if (command == "job/status")
      return ScriptedEngine::reply(JSON{{"finished", true}, {"success", true}});
    return ScriptedEngine::reply(JSON::object());
  });
  testing::TemporaryDirectory folder;
  auto opener = std::make_shared<testing::RecordingOpener>();
  auto edits = EditedFiles::create({std::make_shared<testing::GatedClock>(), nullptr});
  FileBrowserModel::Options options;
  options.daemon = engine.daemon;
  options.edits = edits;
  options.dialogs = std::make_shared<testing::ScriptedDialogs>();
  options.opener = opener;
  options.copies = folder.path();
  options.loadAtStart = true;
  Connection connection;
  connection.id = testing::browserRemote;
  auto model = FileBrowserModel::create(connection, options);
  settle(*model);
  model->open(model->entry("a.txt").value());
  settle(*model);
  ASSERT_EQ(opener->files().size(), 1u);
  std::lock_guard lock(mutex);
  auto stat = std::find(commands.begin(), commands.end(), "operations/stat");
  auto copy = std::find(commands.begin(), commands.end(), "operations/copyfile");
  EXPECT_LT(stat, copy);
  EXPECT_EQ(edits->files().at(0).remote, RemoteEntry::parseModTime("2024-03-01T10:00:00Z"));
}

TEST(FileBrowserEngine, PreviewShowsPicturesAndTextAndOpensTheRest) {
  BrowserDrive drive;
  QImage picture(40, 30, QImage::Format_RGB32);
  picture.fill(Qt::red);
  ASSERT_TRUE(picture.save(QString::fromStdString(drive.at("photo.png").string()), "PNG"));
  writeTextFile(drive.at("notes.md"), "# Notes\nplain \xff text");
  writeTextFile(drive.at("broken.png"), "not a picture");
  writeTextFile(drive.at("archive.zip"), "PK");
  BrowserUnderTest browser(drive, std::make_shared<platform::DecoderProcessRenderer>());

  browser->quickLook(browser.entry("photo.png"));
  settle(*browser.model);
  ASSERT_TRUE(browser->previewing());
  EXPECT_EQ(browser->previewing()->name, "photo.png");
  EXPECT_EQ(browser->previewing()->kind, FileBrowserPreview::Kind::image);
  QImage shown;
  ASSERT_TRUE(shown.loadFromData(reinterpret_cast<const uchar*>(browser->previewing()->data.data()),
                                 static_cast<int>(browser->previewing()->data.size()), "PNG"));
  EXPECT_EQ(shown.pixelColor(10, 10), QColor(Qt::red));
  browser->closePreview();
  EXPECT_FALSE(browser->previewing());

  browser->quickLook(browser.entry("notes.md"));
  settle(*browser.model);
  ASSERT_TRUE(browser->previewing());
  EXPECT_EQ(browser->previewing()->kind, FileBrowserPreview::Kind::text);
  EXPECT_EQ(browser->previewing()->data, "# Notes\nplain \xef\xbf\xbd text");

  browser->quickLook(browser.entry("broken.png"));
  browser->quickLook(browser.entry("archive.zip"));
  settle(*browser.model);
  auto alerts = browser.dialogs->takeAlerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].message,
            "“broken.png” can’t be previewed: it couldn’t be read as a picture.");
  ASSERT_EQ(browser.opener->files().size(), 1u);
  EXPECT_EQ(browser.opener->files()[0].filename(), "archive.zip");
  EXPECT_EQ(browser.edits->files().size(), 1u);
  // Nothing of the previews stays behind.
  EXPECT_TRUE(std::filesystem::is_empty(drive.local("copies/Temporary")));
}

// Every window lists its folder again when a file opened from any of them went back to the
// server, also once the window it was opened from has closed.
TEST(FileBrowserEngine, ASaveBackReloadsEveryOpenWindow) {
  BrowserDrive drive;
  writeTextFile(drive.at("Shared/plan.txt"), "v1");
  BrowserUnderTest browser(drive);
  FileBrowserModel::Options options;
  options.daemon = drive.daemon;
  options.edits = browser.edits;
  options.dialogs = browser.dialogs;
  options.opener = browser.opener;
  options.copies = drive.local("copies");
  options.loadAtStart = true;
  auto other = FileBrowserModel::create(drive.connection, options);
  settle(*other);

  other->open(other->entry("Shared").value());
  settle(*other);
  other->open(other->entry("Shared/plan.txt").value());
  settle(*other);
  auto copy = browser.opener->files().at(0);
  other.reset();

  int reloads = browser->reloads();
  writeTextFile(copy, "v2");
  setModificationTime(copy, 1'800'000'000);
  testing::runPoll(*browser.clock);
  testing::runPoll(*browser.clock);
  EXPECT_EQ(readText(drive.at("Shared/plan.txt")), "v2");
  EXPECT_EQ(browser->reloads(), reloads + 1);
  settle(*browser.model);
  EXPECT_EQ(browser.names(), (std::vector<std::string>{"Shared"}));
}

// An upload cancelled from the transfers window ends without an alert, and the transfer log
// says it was cancelled.
TEST(FileBrowserEngine, AnUploadCancelledInTheTransfersWindowEndsQuietly) {
  BrowserDrive drive;
  BrowserUnderTest browser(drive);
  // Slow enough to be caught while it runs.
  sharedDefaults().set("bandwidth.upload", 64);
  sharedDefaults().set("bandwidth.download", 64);
  writeTextFile(drive.local("large.bin"), std::string(4'000'000, 'x'));
  browser->confirmAndUpload({drive.local("large.bin")});
  std::optional<Transfer> running;
  ASSERT_TRUE(testing::pumpUntil([&] {
    for (const auto& transfer : TransferLog::shared().transfers())
      if (transfer.name == "large.bin" && transfer.state == Transfer::State::running)
        running = transfer;
    return running.has_value();
  }));
  ASSERT_TRUE(TransferLog::requestCancel(running->id));
  settle(*browser.model);
  sharedDefaults().remove("bandwidth.upload");
  sharedDefaults().remove("bandwidth.download");
  EXPECT_TRUE(browser.dialogs->takeAlerts().empty());
  EXPECT_FALSE(drive.exists("large.bin"));
  auto transfers = TransferLog::shared().transfers();
  auto ended = std::find_if(transfers.begin(), transfers.end(),
                            [&](const Transfer& each) { return each.id == running->id; });
  ASSERT_NE(ended, transfers.end());
  EXPECT_EQ(ended->state, Transfer::State::cancelled);
}

}  // namespace
}  // namespace tarnwick
