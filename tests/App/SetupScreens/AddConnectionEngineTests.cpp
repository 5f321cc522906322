// Adding a connection through the sheet, end to end: the real engine, a WebDAV server on
// loopback, the recording drive registry.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QLineEdit>
#include <QPointer>
#include <QPushButton>

#include "App/SetupScreens/AddConnectionView.h"
#include "App/SetupScreens/ProviderPickerView.h"
#include "App/SetupScreens/ScreenTestSupport.h"
#include "App/SetupScreens/SetupFlowView.h"
#include "App/Widgets/Sheet.h"
#include "Shared/RcloneDaemon.h"
#include "Support/ServedFolder.h"

namespace tarnwick {
namespace {

using namespace testing;
using Kind = ConnectionSetup::Phase::Kind;

// Gives each test a real engine, created once the base fixture is ready.
class EngineScreenTest : public ScreenTest {
 protected:
  void SetUp() override {
    ScreenTest::SetUp();
    daemon = RcloneDaemon::create();
  }
  void TearDown() override {
    // The base is torn down first, so the engine is still there while that happens.
    ScreenTest::TearDown();
    daemon.reset();
  }

  // Asks the engine itself rather than the model, so a remote left behind shows up even when no
  // connection was saved for it. A reply without "remotes" counts as not found.
  bool remoteExists(const std::string& name) {
    auto reply = blocking([&] { return daemon->call("config/listremotes", JSON::object(), 60); });
    for (const auto& remote : reply.value("remotes", JSON::array()))
      if (remote == name) return true;
    return false;
  }

  std::shared_ptr<RcloneDaemon> daemon;
};

// The sheet over a plain window, as the main window presents it.
struct Presented {
  explicit Presented(AppModel& model) {
    window.show();
    // The callback runs later, when the sheet exists; it reads the member then, through a QPointer
    // that turns null once the sheet is deleted.
    view = new AddConnectionView(model, [this] {
      ++dismissals;
      if (sheet) sheet->dismiss();
    });
    // Takes its own copy of the QPointer, so a sheet that outlives the view doesn't call into a
    // deleted one.
    sheet = new Sheet(&window, view, [view = view] {
      if (view) view->cancel();
    });
    sheet->show();
    sheet->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(sheet, tarnwick::testing::qtPatience()));
  }
  // The sheet goes while the window and the counter its callbacks use are still alive. If it is
  // already gone, the pointer is null and delete does nothing.
  ~Presented() { delete sheet.data(); }

  // Searches for a service and clicks its tile.
  void choose(const QString& search, const QString& title) {
    auto* picker = view->picker();
    ASSERT_TRUE(picker);
    QTest::keyClicks(picker->searchField(), search);
    for (auto* tile : picker->shownTiles()) {
      if (accessibleNameOf(*tile) == title) {
        QTest::mouseClick(tile, Qt::LeftButton);
        QApplication::processEvents();
        // Leaves the loop at once, since the click may have replaced the picker and its tiles.
        return;
      }
    }
    FAIL() << "no tile " << title.toStdString();
  }
  QLineEdit* field(const QString& name) { return named<QLineEdit>(*view, name); }

  QWidget window;
  QPointer<AddConnectionView> view;
  QPointer<Sheet> sheet;
  int dismissals = 0;
};

// Runs the flow twice over one model: first against a closed port, where going back must remove
// the remote, then against a live server, where closing the sheet must keep it.
TEST_F(EngineScreenTest, AddsAWebDAVConnectionThroughTheSheet) {
  ServedFolder server("webdav", {});
  auto address = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  auto model = modelWithCatalogue(daemon);
  ASSERT_FALSE(model->backends().empty());

  {
    // A server that isn't there: the remote the flow made goes when the user goes back.
    Presented presented(*model);
    presented.choose("webdav", "WebDAV (HTTP)");
    // Held beyond the flow's view, so its remote id and values can still be read after going back.
    auto setup = presented.view->flow()->setup();
    // Listening and closing again yields a port number that nothing serves, so the connection
    // fails.
    int closedPort = 0;
    ::close(listenOnLoopback(closedPort));
    QTest::keyClicks(
        presented.field("Server address"),
        QString::fromStdString("http://127.0.0.1:" + std::to_string(closedPort) + "/"));
    QTest::keyClicks(presented.field("Password"), "typed secret");
    QTest::keyClick(presented.field("Server address"), Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return setup->phase().kind == Kind::failed; }, tarnwick::testing::qtPatience()));
    // The failed attempt did create a remote; without this check its absence later would prove
    // nothing.
    ASSERT_TRUE(remoteExists(setup->remoteID()));
    presented.view->flow()->footerButton("Edit Details")->click();
    QApplication::processEvents();
    QTest::mouseClick(presented.view->flow()->backButton(), Qt::LeftButton);
    QApplication::processEvents();
    ASSERT_TRUE(presented.view->picker());
    // The remote is removed in a step of the flow, which may still be running when the picker is
    // back, so the check waits for it.
    finishSteps(setup);
    EXPECT_FALSE(remoteExists(setup->remoteID()));
    EXPECT_EQ(setup->values().at("pass"), "");  // forgotten once its screen went
    EXPECT_TRUE(model->connections().empty());
  }

  Presented presented(*model);
  presented.choose("webdav", "WebDAV (HTTP)");
  auto* flow = presented.view->flow();
  ASSERT_TRUE(flow);
  auto setup = flow->setup();
  auto* name = presented.field("Name");
  // Typing then replaces whatever name the field already holds instead of adding to it.
  name->selectAll();
  QTest::keyClicks(name, "Team Share");
  QTest::keyClicks(presented.field("Server address"), QString::fromStdString(address));
  QTest::keyClick(presented.field("Server address"), Qt::Key_Return);
  ASSERT_TRUE(QTest::qWaitFor([&] { return setup->phase().kind == Kind::finished; }, tarnwick::testing::qtPatience()))
      << setup->phase().text;

  // Saved, registered as a drive, and the engine's remote points at the server.
  ASSERT_EQ(model->connections().size(), 1u);
  const auto connection = model->connections()[0];
  EXPECT_EQ(connection.displayName, "Team Share");
  EXPECT_EQ(connection.presetID, "webdav-http");
  // Reads the connections back from storage, to show that the new one was saved and not just held
  // by the model.
  auto stored = Connection::readAll();
  ASSERT_EQ(stored.outcome, StoredConnections::Outcome::loaded);
  ASSERT_EQ(stored.connections.size(), 1u);
  EXPECT_EQ(stored.connections[0].id, connection.id);
  auto added = registry->calls("addDomain");
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].domain, connection.id);
  // The drive's domain and the engine's remote both go by the connection's id, which ties the
  // three records together.
  auto config = blocking([&] {
    return daemon->call("config/get", JSON{{"name", connection.id}}, 60);
  });
  EXPECT_EQ(config.value("url", ""), address);
  saveSnapshots(*presented.sheet, "add-connection-finished");

  // Done closes the sheet and keeps what the flow made.
  flow->footerButton("Done")->click();
  QApplication::processEvents();
  EXPECT_EQ(presented.dismissals, 1);
  // Waits for any steps left after closing, so that a removal started by mistake would be seen by
  // the checks below.
  finishSteps(setup);
  EXPECT_TRUE(remoteExists(connection.id));
  EXPECT_EQ(model->connections().size(), 1u);
}

}  // namespace
}  // namespace tarnwick
