// The main window against a real engine: the storage figures and the buckets come from it,
// the drives from the recording registry.

#include <gtest/gtest.h>

#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include "App/MainWindow/ConnectionDetailView.h"
#include "App/MainWindow/MainWindow.h"
#include "App/MainWindow/MainWindowTestSupport.h"
#include "App/MainWindow/PublicAddressModel.h"
#include "Support/QtTestSupport.h"

namespace tarnwick {
namespace {

using namespace testing;

class MainWindowEngineTest : public ScreenTest {
 protected:
  void SetUp() override {
    ScreenTest::SetUp();
    qtApplication();
    daemon = RcloneDaemon::create();
    for (const char* name : {"photos", "backups"})
      std::filesystem::create_directories(storage.path() / name);
    writeTextFile(storage.path() / "notes.txt", "hello");
  }
  void TearDown() override {
    window.reset();
    settle();
    daemon.reset();
    ScreenTest::TearDown();
  }

  // An engine remote whose top level is the test's folder, as a whole account would be.
  Connection remote(const std::string& id, const std::string& name, bool mounted) {
    daemon->call("config/create",
                 JSON{{"name", id},
                      {"type", "alias"},
                      {"parameters", {{"remote", storage.path().string()}}},
                      {"opt", {{"nonInteractive", true}}}},
                 60);
    return makeConnection(id, name, mounted, 1'700'000'000, "rclone-alias", "alias");
  }

  std::shared_ptr<RcloneDaemon> daemon;
  TemporaryDirectory storage;
  std::unique_ptr<QWidget> window;
};

TEST_F(MainWindowEngineTest, StorageFiguresAndPrimaryButtons) {
  auto home = remote("tk0000000001", "Home", true);
  auto away = remote("tk0000000002", "Away", false);
  Connection::saveAll({home, away});
  auto model = makeModel(daemon);
  onWorker([&] { model->loadCatalog(); });
  model->setOnboardingComplete(true);
  registry->setDomains({registered(home.id)});
  registry->setUserVisibleURL(home.id, std::string(platform::rootContainerItemIdentifier),
                              storage.path());

  window = std::make_unique<QWidget>();
  auto* layout = new QVBoxLayout(window.get());
  auto* main = new MainWindow(*model, recorded.actions(), {});
  layout->addWidget(main);
  window->resize(880, 580);
  window->show();
  ASSERT_TRUE(
      pumpUntil([&] { return main->detail() && !main->detail()->storageText().isEmpty(); }));
  auto* detail = main->detail();
  // The engine knows the disk's size: used of total, with the bar.
  EXPECT_TRUE(detail->storageText().contains(" of ")) << detail->storageText().toStdString();
  EXPECT_TRUE(detail->storageBar()->isVisibleTo(detail));
  EXPECT_GT(detail->storageBar()->value(), 0);

  QTest::mouseClick(detail->primaryButton(), Qt::LeftButton);  // Open in File Manager
  settle();
  EXPECT_EQ(workspace->folders, std::vector<std::filesystem::path>{storage.path()});

  auto* list = main->list();
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                    list->visualItemRect(list->item(1)).center());
  settle();
  ASSERT_EQ(main->detail()->primaryButton()->text(), "Connect");
  QTest::mouseClick(main->detail()->primaryButton(), Qt::LeftButton);
  settle();
  EXPECT_EQ(registry->calls("addDomain").size(), 1u);
  EXPECT_TRUE(model->connections()[1].mounted);
  QTest::mouseClick(main->detail()->disconnectButton(), Qt::LeftButton);
  settle();
  EXPECT_EQ(registry->calls("removeDomain").size(), 1u);
  EXPECT_FALSE(model->connections()[1].mounted);
}

TEST_F(MainWindowEngineTest, BucketsAreTheTopLevelFolders) {
  auto account = remote("tk0000000003", "Account", true);
  auto model = makeModel(daemon);
  PublicAddressSectionModel section(*model, account);
  section.appear();
  ASSERT_TRUE(pumpUntil([&] { return section.buckets().has_value(); }));
  auto buckets = *section.buckets();
  std::sort(buckets.begin(), buckets.end());
  EXPECT_EQ(buckets, (std::vector<std::string>{"backups", "photos"}));

  // A remote the engine can't list has no buckets to show.
  auto missing = makeConnection("tk0000000004", "Gone", true, 1'700'000'000, "s3", "s3");
  PublicAddressSectionModel none(*model, missing);
  none.appear();
  ASSERT_TRUE(pumpUntil([&] { return none.buckets().has_value(); }));
  EXPECT_TRUE(none.showsNoBuckets());
}

}  // namespace
}  // namespace tarnwick
