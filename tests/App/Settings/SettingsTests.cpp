#include <QAccessible>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTabBar>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "App/Settings/SettingsTestSupport.h"
#include "Platform/CloudSync/FolderCloudDatabase.h"
#include "Platform/Foundation/Bundle.h"
#include "Shared/Localization.h"
#include "Support/ScreenChecks.h"

namespace tarnwick {
namespace {

using platform::FileProviderDomain;
using platform::UserDefaults;

template <class T>
T* child(QWidget& root, const char* name) {
  auto* found = root.findChild<T*>(name);
  EXPECT_NE(found, nullptr) << name;
  return found;
}

QString shown(QWidget& root, const char* name) {
  auto* label = child<QLabel>(root, name);
  return label ? label->text() : QString();
}

FileProviderDomain drive(const std::string& id, bool enabled = true, bool hidden = false) {
  FileProviderDomain domain(id, "Files");
  domain.userEnabled = enabled;
  domain.hidden = hidden;
  return domain;
}

class SettingsTest : public testing::SettingsFixture {};

// Pairs of controls that Tab visits against reading order: top to bottom, and left to right
// within a row.
std::vector<std::string> outOfReadingOrder(QWidget& root) {
  std::vector<std::string> breaks;
  auto order = testing::tabOrder(root);
  auto centre = [](QWidget* widget) {
    return widget->mapTo(widget->window(), widget->rect().center());
  };
  for (size_t index = 1; index < order.size(); ++index) {
    auto before = centre(order[index - 1]), after = centre(order[index]);
    bool sameRow = std::abs(before.y() - after.y()) < 10;
    if (sameRow ? after.x() < before.x() : after.y() < before.y())
      breaks.push_back(testing::accessibleNameOf(*order[index - 1]).toStdString() + " → " +
                       testing::accessibleNameOf(*order[index]).toStdString());
  }
  return breaks;
}

// Every tab is named, reachable with Tab, and pictured; the window is 520 wide and as tall as
// the selected tab; it opens on the tab last chosen, the first for none or an unknown one.
TEST_F(SettingsTest, WindowRemembersItsTabAndEveryTabIsUsable) {
  UserDefaults::standard()->set("iCloudSync", true);
  auto view = makeView();
  view->show();
  EXPECT_EQ(view->windowModel().tab(), "general");
  ASSERT_EQ(view->tabCount(), 5);
  std::vector<QString> titles;
  for (int index = 0; index < 5; ++index) titles.push_back(view->tabButton(index)->text());
  EXPECT_EQ(titles, (std::vector<QString>{"General", "Drives", "Sync", "Transfers", "Advanced"}));

  std::map<std::string, int> heights;
  EXPECT_FALSE(UserDefaults::standard()->object("settingsTab").has_value());
  for (int index : {1, 2, 3, 4, 0}) {
    view->selectTab(index);
    QApplication::processEvents();
    auto id = settingsTabs()[index].id;
    EXPECT_EQ(UserDefaults::standard()->string("settingsTab"), id);
    EXPECT_EQ(view->width(), 520);
    heights[id] = view->height();
    EXPECT_TRUE(testing::unnamedControls(*view).empty()) << id;
    EXPECT_EQ(testing::valueNamedCombos(*view), std::vector<std::string>{}) << id;
    EXPECT_EQ(testing::poorlyReadableTexts(*view), std::vector<std::string>{}) << id;
    // The tabs read as tabs, the one shown selected.
    for (int each = 0; each < 5; ++each) {
      EXPECT_EQ(testing::accessibleRoleOf(*view->tabButton(each)), QAccessible::PageTab);
      EXPECT_EQ(testing::accessiblySelected(*view->tabButton(each)), each == index) << each;
    }
    EXPECT_TRUE(testing::controlsOutOfTabOrder(*view).empty())
        << id << ::testing::PrintToString(testing::controlsOutOfTabOrder(*view));
    EXPECT_TRUE(outOfReadingOrder(*view).empty())
        << id << ::testing::PrintToString(outOfReadingOrder(*view));
    testing::saveSnapshots(*view, "settings-" + id);
  }
  EXPECT_LT(heights["transfers"], heights["finder"]);

  view->selectTab(1);
  EXPECT_EQ(makeView()->windowModel().tab(), "finder");
  UserDefaults::standard()->set("settingsTab", "someday");
  EXPECT_EQ(makeView()->windowModel().tab(), "general");
}

// In a longer language every tab still reads and takes its texts from the program's table.
TEST_F(SettingsTest, TabsInGerman) {
  platform::Bundle::setMain(nullptr);  // the program's own resources
  makeModel();                         // which takes the language set for the application at launch
  sharedDefaults().set("language", "de");
  auto view = makeView();
  view->show();
  EXPECT_EQ(view->tabButton(0)->text(), "Allgemein");
  for (int index = 0; index < 5; ++index) {
    view->selectTab(index);
    QApplication::processEvents();
    testing::saveSnapshots(*view, "settings-de-" + settingsTabs()[index].id);
  }
  sharedDefaults().remove("language");
}

// The picker offers the system's language and the eleven; a choice is stored at once, and the
// restart row shows while the choice differs from the language the application started with.
TEST_F(SettingsTest, LanguagePickerStoresTheChoiceAndOffersARestart) {
  auto view = makeView();
  auto& general = *view->general();
  auto* picker = child<QComboBox>(general, "Language");
  auto* restart = child<QPushButton>(general, "RestartNow");
  ASSERT_EQ(picker->count(), 13);  // "System Default", a divider, eleven languages
  EXPECT_EQ(picker->itemText(0), "System Default");
  EXPECT_EQ(picker->itemText(2), "简体中文 — Chinese, Simplified");
  EXPECT_EQ(picker->itemText(12), "Español — Spanish");
  EXPECT_EQ(picker->currentIndex(), 0);
  EXPECT_FALSE(restart->isVisibleTo(&general));

  int german = picker->findData("de");
  picker->setCurrentIndex(german);
  emit picker->activated(german);
  EXPECT_EQ(sharedDefaults().string("language"), "de");
  EXPECT_EQ(UserDefaults::standard()->stringArray("AppleLanguages"),
            std::vector<std::string>{"de"});
  EXPECT_TRUE(restart->isVisibleTo(&general));
  EXPECT_EQ(picker->currentIndex(), german);
  QTest::mouseClick(restart, Qt::LeftButton);
  EXPECT_EQ(relaunches, 1);
  view->general()->viewModel().chooseLanguage("de");  // picking it again changes nothing
  EXPECT_EQ(relaunches, 1);

  // Reopened before the restart, the window still offers it.
  auto again = makeView();
  EXPECT_TRUE(child<QPushButton>(*again->general(), "RestartNow")->isVisibleTo(again->general()));

  picker->setCurrentIndex(0);
  emit picker->activated(0);
  EXPECT_EQ(sharedDefaults().string("language"), "");
  EXPECT_FALSE(UserDefaults::standard()->object("AppleLanguages").has_value());
  EXPECT_FALSE(restart->isVisibleTo(&general));
}

// The login switch shows what is in place: refused, it springs back.
TEST_F(SettingsTest, LoginSwitchShowsWhatIsInPlace) {
  auto view = makeView();
  auto* login = child<SwitchButton>(*view->general(), "OpenAtLogin");
  EXPECT_FALSE(login->isChecked());
  QTest::mouseClick(login, Qt::LeftButton);
  EXPECT_TRUE(login->isChecked());
  EXPECT_TRUE(std::filesystem::exists(autostart()));
  QTest::mouseClick(login, Qt::LeftButton);
  EXPECT_FALSE(std::filesystem::exists(autostart()));

  testing::writeTextFile(autostart(), "[Desktop Entry]\nExec=someone-else\n");
  QTest::mouseClick(login, Qt::LeftButton);
  EXPECT_FALSE(login->isChecked());
  EXPECT_FALSE(model->launchAtLogin());
}

// A screen reader or a desktop test robot flips a switch through its toggle action, or sets
// its state, with no click at all: the setting is written all the same, once. A change the
// system refuses springs back without being written again.
TEST_F(SettingsTest, SwitchesFlippedWithoutAClickWriteTheirSetting) {
  auto view = makeView();
  auto stored = [](const char* key, bool shared) -> std::optional<JSON> {
    return shared ? sharedDefaults().object(key) : UserDefaults::standard()->object(key);
  };
  struct Case {
    QWidget* tab;
    const char* name;
    const char* key;
    bool shared;
  } cases[] = {
      {view->sync(), "SyncEnabled", "iCloudSync", false},
      {view->drives(), "DesktopSearch", "search.wholeDrives", true},
      {view->drives(), "InstantS3Changes", "s3.events", true},
      {view->advanced(), "CrashReports", "sendCrashReports", false},
      {view->advanced(), "ShareUsage", "shareUsage", false},
      {view->advanced(), "DetailedLogging", "logging.debug", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto* toggle = child<SwitchButton>(*c.tab, c.name);
    ASSERT_TRUE(toggle);
    bool before = toggle->isChecked();
    auto* accessible = QAccessible::queryAccessibleInterface(toggle);
    ASSERT_TRUE(accessible && accessible->actionInterface());
    ASSERT_TRUE(accessible->actionInterface()->actionNames().contains(
        QAccessibleActionInterface::toggleAction()));
    accessible->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    QApplication::processEvents();
    EXPECT_EQ(toggle->isChecked(), !before);
    EXPECT_EQ(stored(c.key, c.shared), JSON(!before));
    toggle->setChecked(before);
    EXPECT_EQ(stored(c.key, c.shared), JSON(before));
  }
  EXPECT_FALSE(model->cloud().enabled());

  auto* login = child<SwitchButton>(*view->general(), "OpenAtLogin");
  int changes = 0;
  auto token = model->subscribe([&](AppModel::Property property) {
    if (property == AppModel::Property::launchAtLogin) ++changes;
  });
  login->setChecked(true);
  EXPECT_TRUE(std::filesystem::exists(autostart()));
  login->setChecked(false);
  EXPECT_FALSE(std::filesystem::exists(autostart()));
  EXPECT_EQ(changes, 2);
  testing::writeTextFile(autostart(), "[Desktop Entry]\nExec=someone-else\n");
  login->setChecked(true);
  EXPECT_FALSE(login->isChecked());
  EXPECT_EQ(changes, 3);
  model->unsubscribe(token);
}

// The automatic switch is the update layer's own setting; "Check for Updates…" is off exactly
// while the layer cannot check, and follows it without reopening.
TEST_F(SettingsTest, UpdateControlsFollowTheUpdateLayer) {
  UserDefaults::standard()->set("apiBase", "https://127.0.0.1:9");
  auto view = makeView();
  auto* automatic = child<SwitchButton>(*view->general(), "CheckAutomatically");
  auto* check = child<QPushButton>(*view->general(), "CheckForUpdates");
  bool before = updater->controller().automaticallyChecksForUpdates();
  EXPECT_EQ(automatic->isChecked(), before);
  QTest::mouseClick(automatic, Qt::LeftButton);
  EXPECT_EQ(updater->controller().automaticallyChecksForUpdates(), !before);

  EXPECT_TRUE(check->isEnabled());
  updater->controller().checkForUpdatesInBackground();
  EXPECT_FALSE(check->isEnabled());
  updater->controller().waitForCheck();
  EXPECT_TRUE(waitFor([&] { return check->isEnabled(); }));
}

// The access row by state: unknown without drives, on, or switched off with "Show Me How",
// which puts up the allow step in the main window.
TEST_F(SettingsTest, AccessRowByState) {
  makeModel();
  auto view = makeView();
  // Shown, so the state's text is laid out and painted where it reads.
  view->show();
  view->selectTab(1);
  auto& drives = *view->drives();
  auto* toggle = child<SwitchButton>(drives, "DrivesSwitch");
  auto* showMeHow = child<QPushButton>(drives, "ShowMeHow");
  struct Case {
    const char* what;
    std::vector<FileProviderDomain> domains;
    bool served;
    const char* text;
    bool switchShown;
    bool on;
  };
  for (const auto& each : std::vector<Case>{
           {"no drive", {}, true, "Add a connection first", false, false},
           {"on", {drive("tk0000000001")}, true, "Drives are on", true, true},
           {"switched off", {drive("tk0000000001", false)}, true, "Switched off", true, false},
           {"no host", {drive("tk0000000001")}, false, "Switched off", true, false},
       }) {
    registry->setDomains(each.domains);
    served = each.served;
    refreshStates();
    EXPECT_EQ(shown(drives, "AccessState"), each.text) << each.what;
    EXPECT_EQ(toggle->isVisibleTo(&drives), each.switchShown) << each.what;
    EXPECT_EQ(toggle->isChecked(), each.on) << each.what;
    EXPECT_EQ(showMeHow->isVisibleTo(&drives), std::string(each.text) == "Switched off")
        << each.what;
    EXPECT_TRUE(testing::unnamedControls(*view).empty()) << each.what;
    EXPECT_TRUE(testing::controlsOutOfTabOrder(*view).empty()) << each.what;
    EXPECT_TRUE(outOfReadingOrder(*view).empty()) << each.what;
    // The state in its status colour, as painted on the section's ground, light and dark.
    EXPECT_EQ(testing::poorlyReadableTexts(*view), std::vector<std::string>{}) << each.what;
    if (each.on) testing::saveSnapshots(*view, "settings-finder-on");
  }
  testing::saveSnapshots(*view, "settings-finder-off");

  QTest::mouseClick(showMeHow, Qt::LeftButton);
  EXPECT_TRUE(model->showingAllowSheet());
  EXPECT_EQ(mainWindowOpened, 1);
}

// The switch turns the drives on (every visible drive, and the drive host) and off again; a
// hidden drive is left alone.
TEST_F(SettingsTest, DrivesSwitchTurnsTheDrivesOnAndOff) {
  makeModel();
  registry->setDomains({drive("tk0000000001", false), drive("tk0000000002", false, true)});
  served = false;
  refreshStates();
  auto view = makeView();
  auto* toggle = child<SwitchButton>(*view->drives(), "DrivesSwitch");
  ASSERT_FALSE(toggle->isChecked());

  QTest::mouseClick(toggle, Qt::LeftButton);
  EXPECT_FALSE(toggle->isEnabled());  // waits for the worker
  ASSERT_TRUE(waitFor([&] { return toggle->isEnabled(); }));
  EXPECT_TRUE(toggle->isChecked());
  EXPECT_EQ(hostStarts, 1);
  EXPECT_TRUE(registry->domains()[0].userEnabled);
  EXPECT_FALSE(registry->domains()[1].userEnabled);

  registry->setUserEnabled("tk0000000002", true);
  QTest::mouseClick(toggle, Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return toggle->isEnabled(); }));
  EXPECT_FALSE(toggle->isChecked());
  EXPECT_EQ(model->finderAccessAllowed(), false);
  EXPECT_FALSE(registry->domains()[0].userEnabled);
  EXPECT_TRUE(registry->domains()[1].userEnabled);
}

// The two switches start from their defaults and write Booleans through at once; the interval
// shows the nearest choice for a stored value outside them, and rewrites it only when picked.
TEST_F(SettingsTest, DrivesTabWritesItsSettingsThrough) {
  auto view = makeView();
  auto& drives = *view->drives();
  auto* search = child<SwitchButton>(drives, "DesktopSearch");
  auto* s3 = child<SwitchButton>(drives, "InstantS3Changes");
  EXPECT_TRUE(search->isChecked());
  EXPECT_FALSE(s3->isChecked());
  QTest::mouseClick(search, Qt::LeftButton);
  QTest::mouseClick(s3, Qt::LeftButton);
  EXPECT_EQ(sharedDefaults().object("search.wholeDrives"), JSON(false));
  EXPECT_EQ(sharedDefaults().object("s3.events"), JSON(true));
  auto reopened = makeView();
  EXPECT_FALSE(child<SwitchButton>(*reopened->drives(), "DesktopSearch")->isChecked());
  EXPECT_TRUE(child<SwitchButton>(*reopened->drives(), "InstantS3Changes")->isChecked());

  auto* interval = child<QComboBox>(drives, "RefreshInterval");
  ASSERT_EQ(interval->count(), 4);
  EXPECT_EQ(interval->itemText(0), "Folders I've opened");
  EXPECT_EQ(interval->itemText(3), "Every hour");
  struct Case {
    int stored;
    int shown;
  };
  for (auto [stored, index] : std::vector<Case>{{0, 0},
                                                {5, 1},
                                                {15, 2},
                                                {60, 3},
                                                {-3, 0},
                                                {2, 0},
                                                {3, 1},
                                                {10, 1},
                                                {30, 2},
                                                {40, 3},
                                                {100000, 3}}) {
    model->setRefreshMinutes(stored);
    EXPECT_EQ(interval->currentIndex(), index) << stored;
    EXPECT_EQ(UserDefaults::standard()->integer("refreshMinutes"), stored);
  }
  interval->setCurrentIndex(3);
  emit interval->activated(3);
  EXPECT_EQ(UserDefaults::standard()->object("refreshMinutes"), JSON(60));
  EXPECT_TRUE(model->hasRefreshTask());
  interval->setCurrentIndex(0);
  emit interval->activated(0);
  EXPECT_EQ(UserDefaults::standard()->object("refreshMinutes"), JSON(0));
  EXPECT_FALSE(model->hasRefreshTask());
}

// While a repair runs the button reads "Repairing…" and is off, also in a window opened
// afresh, so a second repair cannot start; then it is back.
TEST_F(SettingsTest, RepairRunsOnceAtATime) {
  makeModel();
  registry->setDomains({drive("tk0000000001")});
  auto view = makeView();
  auto* repair = child<QPushButton>(*view->drives(), "Repair");
  EXPECT_EQ(repair->text(), "Repair");
  registry->hold(true);
  QTest::mouseClick(repair, Qt::LeftButton);
  EXPECT_EQ(repair->text(), "Repairing…");
  EXPECT_FALSE(repair->isEnabled());
  auto reopened = makeView();
  auto* again = child<QPushButton>(*reopened->drives(), "Repair");
  EXPECT_FALSE(again->isEnabled());
  reopened->drives()->viewModel().repair();
  registry->hold(false);
  ASSERT_TRUE(waitFor([&] { return repair->isEnabled(); }));
  EXPECT_EQ(repair->text(), "Repair");
  EXPECT_TRUE(again->isEnabled());
  // One repair: the drive was removed once.
  EXPECT_EQ(registry->calls("removeDomain").size(), 1u);
}

// Nine choices; a stored value that is none of them shows no choice and stays until one is
// picked; "Unlimited" stores 0.
TEST_F(SettingsTest, BandwidthChoices) {
  sharedDefaults().set("bandwidth.upload", 300);
  sharedDefaults().set("bandwidth.download", 5120);
  auto view = makeView();
  auto* upload = child<QComboBox>(*view->transfers(), "UploadSpeed");
  auto* download = child<QComboBox>(*view->transfers(), "DownloadSpeed");
  const auto& choices = TransferSettingsModel::bandwidthChoices();
  ASSERT_EQ(choices.size(), 9u);
  std::vector<std::pair<std::string, int>> table;
  for (const auto& choice : choices) table.emplace_back(choice.label, choice.kibPerSecond);
  EXPECT_EQ(table, (std::vector<std::pair<std::string, int>>{{"Unlimited", 0},
                                                             {"256 KB/s", 256},
                                                             {"512 KB/s", 512},
                                                             {"1 MB/s", 1024},
                                                             {"2 MB/s", 2048},
                                                             {"5 MB/s", 5120},
                                                             {"10 MB/s", 10240},
                                                             {"25 MB/s", 25600},
                                                             {"50 MB/s", 51200}}));
  EXPECT_EQ(upload->currentIndex(), -1);
  EXPECT_EQ(download->currentText(), "5 MB/s");
  EXPECT_EQ(sharedDefaults().integer("bandwidth.upload"), 300);

  upload->setCurrentIndex(0);
  emit upload->activated(0);
  EXPECT_EQ(sharedDefaults().object("bandwidth.upload"), JSON(0));
  download->setCurrentIndex(8);
  emit download->activated(8);
  EXPECT_EQ(sharedDefaults().object("bandwidth.download"), JSON(51200));
  EXPECT_EQ(bandwidthLimit(), "off:51200Ki");
}

// Consent switches start from their defaults ("sendCrashReports" true also when it holds no
// Boolean); without a usage service they only store. Logging writes "logging.debug"; the log
// folder and the three pages go to the desktop.
TEST_F(SettingsTest, AdvancedTabStoresAndOpens) {
  UserDefaults::standard()->set("sendCrashReports", "maybe");
  auto view = makeView();
  auto& advanced = *view->advanced();
  auto* crash = child<SwitchButton>(advanced, "CrashReports");
  auto* usage = child<SwitchButton>(advanced, "ShareUsage");
  auto* debug = child<SwitchButton>(advanced, "DetailedLogging");
  EXPECT_TRUE(crash->isChecked());
  EXPECT_FALSE(usage->isChecked());
  EXPECT_FALSE(debug->isChecked());
  QTest::mouseClick(crash, Qt::LeftButton);
  QTest::mouseClick(usage, Qt::LeftButton);
  QTest::mouseClick(debug, Qt::LeftButton);
  EXPECT_EQ(UserDefaults::standard()->object("sendCrashReports"), JSON(false));
  EXPECT_EQ(UserDefaults::standard()->object("shareUsage"), JSON(true));
  EXPECT_EQ(sharedDefaults().object("logging.debug"), JSON(true));
  EXPECT_FALSE(UserDefaults::standard()->object("askedToShareUsage").has_value());

  QTest::mouseClick(child<QPushButton>(advanced, "ShowLogs"), Qt::LeftButton);
  for (const char* page : {"privacy", "terms", "help"})
    QTest::mouseClick(child<QAbstractButton>(advanced, page), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lock(desktop->mutex);
    return desktop->urls.size() == 3 && desktop->items.size() == 1;
  }));
  // The logs are shown selected in their folder.
  EXPECT_EQ(desktop->items[0], containerDirectory() / "Logs");
  EXPECT_TRUE(desktop->folders.empty());
  std::multiset<std::string> urls(desktop->urls.begin(), desktop->urls.end());
  EXPECT_EQ(urls, (std::multiset<std::string>{websiteURL("/privacy").string(),
                                              websiteURL("/terms").string(),
                                              websiteURL("/help").string()}));
}

TEST(SettingsVersion, ShortVersionAndBuildWithTheirFallback) {
  struct Case {
    JSON info;
    const char* expected;
  };
  for (const auto& each : std::vector<Case>{
           {{{"CFBundleShortVersionString", "2.4"}, {"CFBundleVersion", "2040"}}, "2.4 (2040)"},
           {JSON::object(), "– (–)"},
           {{{"CFBundleShortVersionString", 2.4}, {"CFBundleVersion", "7"}}, "– (7)"},
       }) {
    platform::Bundle::setMain(std::make_shared<platform::Bundle>(
        platform::Bundle::applicationIdentifier, "/nonexistent", each.info));
    EXPECT_EQ(AdvancedSettingsModel::versionText(), each.expected) << each.info.dump();
  }
  platform::Bundle::setMain(nullptr);
}

// With Sync off only the switch and the folder show; turned on, a pass runs at once with the
// spinner and "Sync Now" off, then "Last synced" tells when; a failed pass shows its text.
TEST_F(SettingsTest, SyncTabFollowsThePasses) {
  auto view = makeView();
  view->selectTab(2);
  auto& sync = *view->sync();
  auto* lastSynced = child<QLabel>(sync, "LastSynced");
  auto* syncNow = child<QPushButton>(sync, "SyncNow");
  auto* failure = child<QLabel>(sync, "SyncFailure");
  EXPECT_FALSE(syncNow->isVisibleTo(&sync));
  EXPECT_FALSE(lastSynced->isVisibleTo(&sync));
  EXPECT_FALSE(failure->isVisibleTo(&sync));

  cloudStore->hold(true);
  QTest::mouseClick(child<SwitchButton>(sync, "SyncEnabled"), Qt::LeftButton);
  EXPECT_EQ(UserDefaults::standard()->object("iCloudSync"), JSON(true));
  ASSERT_TRUE(waitFor([&] { return model->cloud().syncing(); }));
  EXPECT_TRUE(syncNow->isVisibleTo(&sync));
  EXPECT_FALSE(syncNow->isEnabled());
  EXPECT_FALSE(lastSynced->isVisibleTo(&sync));
  cloudStore->hold(false);
  ASSERT_TRUE(waitFor([&] { return syncNow->isEnabled(); }));
  EXPECT_EQ(lastSynced->text(), "now");

  cloudStore->status = platform::CloudAccountStatus::noAccount;
  QTest::mouseClick(syncNow, Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return failure->isVisibleTo(&sync); }));
  EXPECT_EQ(failure->text(),
            "Choose a Sync folder and enter its passphrase in Settings to sync connections.");
  testing::saveSnapshots(*view, "settings-icloud-failed");
  model->cloud().setEnabled(false);
}

TEST_F(SettingsTest, SyncTexts) {
  sharedDefaults().set("language", "en");
  using Model = SyncSettingsModel;
  EXPECT_EQ(Model::skippedText(0), std::nullopt);
  EXPECT_EQ(Model::skippedText(1),
            "1 connection uses browser sign-in, so it isn't synced. Add it "
            "on each computer.");
  EXPECT_EQ(Model::skippedText(3),
            "3 connections use browser sign-in, so they aren't synced. "
            "Add them on each computer.");
  platform::Date now{1'700'000'000};
  EXPECT_EQ(Model::lastSyncedText(std::nullopt, now), "Not yet");
  struct Case {
    const char* language;
    double ago;
    const char* text;
  };
  for (const auto& each : std::vector<Case>{{"en", 0, "now"},
                                            {"en", 20, "20 seconds ago"},
                                            {"en", 125, "2 minutes ago"},
                                            {"en", 3 * 3600, "3 hours ago"},
                                            {"en", 86400, "yesterday"},
                                            {"en", 14 * 86400, "2 weeks ago"},
                                            {"de", 125, "vor 2 Minuten"},
                                            {"pt-BR", 86400, "ontem"}}) {
    sharedDefaults().set("language", each.language);
    EXPECT_EQ(Model::lastSyncedText(platform::Date{now.secondsSince1970 - each.ago}, now),
              each.text)
        << each.language << " " << each.ago;
  }
}

// Connections a pass held back are listed with "Remove" and "Keep": Remove deletes the
// connection here, Keep leaves it and puts it back in the folder.
TEST_F(SettingsTest, HeldBackConnectionsWaitForTheUsersWord) {
  auto made = [](const char* id, const char* name) {
    Connection connection;
    connection.id = id;
    connection.displayName = name;
    connection.backend = "webdav";
    connection.createdAt = platform::Date{1'700'000'000};
    return connection;
  };
  syncOwner->startEngine(
      "[tk0000000001]\ntype = webdav\nurl = http://127.0.0.1:9/office\n\n"
      "[tk0000000002]\ntype = webdav\nurl = http://127.0.0.1:9/photos\n");
  syncOwner->list = {made("tk0000000001", "Office"), made("tk0000000002", "Photos")};
  UserDefaults::standard()->set(CloudSync::knownIDsKey(),
                                JSON::array({"tk0000000001", "tk0000000002"}));
  // The folder now holds only a record this computer cannot read: both are gone from it.
  platform::CloudRecord other(CloudSync::recordType,
                              platform::CloudRecordID{"tk0000000009", CloudSync::zoneName});
  cloudStore->put(other);
  cloudStore->unreadable.insert("tk0000000009");

  auto view = makeView();
  view->selectTab(2);
  view->show();
  auto& sync = *view->sync();
  auto* held = child<QWidget>(sync, "HeldBack");
  EXPECT_FALSE(held->isVisibleTo(&sync));
  sync.viewModel().setEnabled(true);
  ASSERT_TRUE(waitFor([&] { return held->isVisibleTo(&sync); }));
  ASSERT_TRUE(waitFor([&] { return !model->cloud().syncing(); }));
  auto* office = held->findChild<QWidget*>("Held-tk0000000001");
  auto* photos = held->findChild<QWidget*>("Held-tk0000000002");
  ASSERT_TRUE(office && photos);
  EXPECT_EQ(office->findChild<QPushButton*>("Remove")->accessibleName(), "Remove Office");
  EXPECT_TRUE(testing::unnamedControls(*view).empty());
  EXPECT_TRUE(testing::controlsOutOfTabOrder(*view).empty());
  // Rows made as the list comes are still visited in reading order.
  EXPECT_TRUE(outOfReadingOrder(*view).empty())
      << ::testing::PrintToString(outOfReadingOrder(*view));
  testing::saveSnapshots(*view, "settings-icloud-held");

  // A pass that leaves the list as it was leaves the rows, and the focus, where they were.
  QPointer<QPushButton> focused = office->findChild<QPushButton*>("Keep");
  focused->setFocus();
  int changes = 0;
  auto token = model->cloud().subscribe([&] { ++changes; });
  sync.viewModel().syncNow();
  ASSERT_TRUE(waitFor([&] { return changes >= 2 && !model->cloud().syncing(); }));
  model->cloud().unsubscribe(token);
  QApplication::processEvents();
  ASSERT_TRUE(focused);
  EXPECT_EQ(view->focusWidget(), focused.data());

  QTest::mouseClick(photos->findChild<QPushButton*>("Remove"), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lock(syncOwner->mutex);
    return !syncOwner->deleted.empty();
  }));
  EXPECT_EQ(model->cloud().heldBack().size(), 1u);
  {
    std::lock_guard lock(syncOwner->mutex);
    EXPECT_EQ(syncOwner->deleted, std::vector<std::string>{"tk0000000002"});
  }
  office = held->findChild<QWidget*>("Held-tk0000000001");
  ASSERT_TRUE(waitFor([&] {
    office = held->findChild<QWidget*>("Held-tk0000000001");
    return office && office->findChild<QPushButton*>("Keep")->isEnabled();
  }));
  QTest::mouseClick(office->findChild<QPushButton*>("Keep"), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return !held->isVisibleTo(&sync); }));
  // Kept: back in the folder, so the next pass finds it there.
  ASSERT_TRUE(waitFor([&] {
    return !model->cloud().syncing() &&
           cloudStore->get(CloudSync::zoneName, "tk0000000001").has_value();
  }));
  {
    std::lock_guard lock(syncOwner->mutex);
    EXPECT_EQ(syncOwner->deleted, std::vector<std::string>{"tk0000000002"});
  }
  model->cloud().setEnabled(false);
}

// A new folder takes its passphrase twice; a folder another computer set up takes it once and
// says plainly when it does not open the folder. The fields never keep what was typed.
TEST_F(SettingsTest, ChoosingTheSyncFolder) {
  testing::TemporaryDirectory shared;
  auto view = makeView();
  view->selectTab(2);
  view->show();
  auto& sync = *view->sync();
  auto& viewModel = sync.viewModel();
  auto* passphrase = child<QLineEdit>(sync, "Passphrase");
  auto* again = child<QLineEdit>(sync, "PassphraseAgain");
  auto* use = child<QPushButton>(sync, "UseFolder");
  auto* error = child<QLabel>(sync, "FolderError");
  EXPECT_EQ(shown(sync, "FolderPath"), "None chosen");
  EXPECT_FALSE(passphrase->isVisibleTo(&sync));

  viewModel.chooseFolder(shared.path());
  QApplication::processEvents();  // the scrolling pages lay out their new rows
  EXPECT_EQ(passphrase->echoMode(), QLineEdit::Password);
  EXPECT_TRUE(again->isVisibleTo(&sync));
  EXPECT_TRUE(testing::unnamedControls(*view).empty());
  EXPECT_TRUE(testing::controlsOutOfTabOrder(*view).empty());
  EXPECT_TRUE(outOfReadingOrder(*view).empty())
      << ::testing::PrintToString(outOfReadingOrder(*view));
  QTest::keyClicks(passphrase, "correct horse");
  EXPECT_FALSE(use->isEnabled());
  QTest::keyClicks(again, "correct hose");
  testing::saveSnapshots(*view, "settings-icloud-folder");
  QTest::mouseClick(use, Qt::LeftButton);
  EXPECT_EQ(error->text(), "The two passphrases don't match.");
  EXPECT_TRUE(passphrase->text().isEmpty());
  EXPECT_TRUE(again->text().isEmpty());

  QTest::keyClicks(passphrase, "correct horse");
  QTest::keyClicks(again, "correct horse");
  QTest::keyClick(again, Qt::Key_Return);
  ASSERT_TRUE(waitFor([&] { return !viewModel.pendingFolder(); }));
  EXPECT_EQ(UserDefaults::standard()->string("syncFolder"), shared.path().string());
  EXPECT_TRUE(
      std::filesystem::exists(shared.path() / platform::FolderCloudDatabase::storeFileName));
  EXPECT_EQ(shown(sync, "FolderPath"), QString::fromStdString(shared.path().string()));

  // Joining: once, and a wrong passphrase is said plainly.
  viewModel.chooseFolder(shared.path());
  QApplication::processEvents();  // the window takes the page's new height
  EXPECT_FALSE(again->isVisibleTo(&sync));
  QTest::keyClicks(passphrase, "battery staple");
  QTest::mouseClick(use, Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return error->isVisibleTo(&sync); }));
  EXPECT_EQ(error->text(),
            "The passphrase doesn't match the one this Sync folder was set up with.");
  EXPECT_TRUE(viewModel.pendingFolder().has_value());

  // Closing the window empties the fields.
  QTest::keyClicks(passphrase, "half typed");
  view->hide();
  EXPECT_TRUE(passphrase->text().isEmpty());
}

// A folder set up in the settings while the application runs is the one the next pass uses;
// what the model knew from an earlier folder does not count as deleted in it.
TEST_F(SettingsTest, AFolderChosenWhileRunningIsUsedAtOnce) {
  realSync = true;
  UserDefaults::standard()->set(CloudSync::knownIDsKey(), JSON::array({"tk0123456789"}));
  testing::TemporaryDirectory shared;
  auto view = makeView();
  auto& sync = view->sync()->viewModel();
  sync.setEnabled(true);
  ASSERT_TRUE(waitFor([&] { return model->cloud().failure().has_value(); }));
  EXPECT_EQ(*model->cloud().failure(),
            "Choose a Sync folder and enter its passphrase in Settings to sync connections.");

  sync.chooseFolder(shared.path());
  sync.useFolder("correct horse", "correct horse");
  ASSERT_TRUE(waitFor([&] { return model->cloud().lastSynced().has_value(); }));
  EXPECT_FALSE(model->cloud().failure().has_value());
  EXPECT_EQ(UserDefaults::standard()->stringArray(CloudSync::knownIDsKey()),
            std::vector<std::string>{});
  model->cloud().setEnabled(false);
}

}  // namespace
}  // namespace tarnwick

namespace tarnwick {
namespace {

// The desktop's file manager is asked to select the item; where it cannot, the folder opens.
// Stand-ins for the two desktop programs record how they were called.
TEST(DesktopWorkspace, ShowsAnItemSelectedElseOpensItsFolder) {
  testing::TemporaryDirectory bin;
  auto calls = bin.path() / "calls";
  auto script = [&](const std::string& name, bool succeeds) {
    auto path = bin.path() / name;
    std::ofstream(path) << "#!/bin/sh\nprintf '" << name << " %s\\n' \"$*\" >> '" << calls.string()
                        << "'\nexit " << (succeeds ? 0 : 1) << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  };
  auto logs = bin.path() / "Container" / "Logs";
  std::filesystem::create_directories(logs);
  auto read = [&] {
    std::ifstream in(calls);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::filesystem::remove(calls);
    return text;
  };
  const char* before = std::getenv("PATH");
  std::string savedPath = before ? before : "";
  ::setenv("PATH", bin.path().c_str(), 1);

  script("dbus-send", true);
  script("xdg-open", true);
  Workspace::desktop()->showItem(logs);
  auto text = read();
  EXPECT_NE(text.find("org.freedesktop.FileManager1.ShowItems"), std::string::npos) << text;
  EXPECT_NE(text.find("array:string:file://" + logs.string()), std::string::npos) << text;
  EXPECT_EQ(text.find("xdg-open"), std::string::npos) << text;

  script("dbus-send", false);
  Workspace::desktop()->showItem(logs);
  text = read();
  EXPECT_NE(text.find("xdg-open " + logs.string()), std::string::npos) << text;

  script("xdg-open", false);
  EXPECT_THROW(Workspace::desktop()->showItem(logs), Error);
  ::setenv("PATH", savedPath.c_str(), 1);
}

}  // namespace
}  // namespace tarnwick
