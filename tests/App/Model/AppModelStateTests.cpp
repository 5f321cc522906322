// The model's state, start-up, drives and drive states.

#include <gtest/gtest.h>

#include "App/Model/ModelTestSupport.h"
#include "Platform/FileProvider/FileProviderIdentifiers.h"

using namespace tarnwick;
using namespace tarnwick::testing;
using platform::FileProviderDomain;

// Checks how the model turns its stored list, its settings and the drive registry into
// connections, display names and drive states. A test fills the store and the registry first,
// because the model reads the list when it is created, then calls the model on a worker and
// compares the states with the calls the registry logged. The order of those calls matters as much
// as the result: it shows which drives were removed, added or left alone.
TEST_F(ModelTest, ConstructionReadsTheListAndSettingsAndAppliesThem) {
  Connection::saveAll({makeConnection("tk0000000001", "A"), makeConnection("tk0000000002", "B")});
  defaults->set("showInDock", false);
  defaults->set("refreshMinutes", 15);
  defaults->set("onboardingComplete", true);
  std::vector<bool> policies;
  auto o = options(nullptr);
  o.daemon = scriptedEngine()->daemon;
  // Records each call in order, repeats included, so the list below also shows when nothing new
  // was decided.
  o.activationPolicy = [&](bool shown) { policies.push_back(shown); };
  auto model = AppModel::create(std::move(o));

  ASSERT_EQ(model->connections().size(), 2u);
  EXPECT_EQ(model->connections()[1].id, "tk0000000002");
  EXPECT_FALSE(model->showInDock());
  EXPECT_EQ(model->refreshMinutes(), 15);
  EXPECT_TRUE(model->onboardingComplete());
  EXPECT_TRUE(model->hasRefreshTask());
  EXPECT_TRUE(model->hasSignInWatch());
  EXPECT_TRUE(model->hasChangeWatch());
  EXPECT_FALSE(model->storeProblem());
  // Creating the model already applies the stored setting once, before a window or setting
  // changes.
  EXPECT_EQ(policies, std::vector<bool>{false});

  // The taskbar rule: shown while the setting is on or the main window is open.
  model->setMainWindowOpen(true);
  model->setMainWindowOpen(false);
  model->setShowInDock(true);
  model->setMainWindowOpen(false);
  // In order: creation with the setting off gives false, opening the window true, closing it
  // false, turning the setting on true, and closing the window again true because the setting now
  // holds it. The last call repeats the value, so calls are not filtered for changes.
  EXPECT_EQ(policies, (std::vector<bool>{false, true, false, true, true}));
  EXPECT_TRUE(defaults->boolean("showInDock"));

  // No periodic refresh at 0 or below; every change is stored.
  for (int minutes : {0, -3}) {
    // The stored 15 had a task running, so 0 has to stop it. The -3 is stored as given, not raised
    // to 0.
    model->setRefreshMinutes(minutes);
    EXPECT_FALSE(model->hasRefreshTask()) << minutes;
    EXPECT_EQ(defaults->integer("refreshMinutes"), minutes);
  }
  // A positive value brings the task back after it was stopped.
  model->setRefreshMinutes(5);
  EXPECT_TRUE(model->hasRefreshTask());
  model->setOnboardingComplete(false);
  EXPECT_FALSE(defaults->boolean("onboardingComplete"));
}

TEST_F(ModelTest, StartUpRepairsOnFirstLaunchOrWhenAskedAndReconcilesOtherwise) {
  struct Case {
    // Empty means the key is absent, as on a first launch. A stored false leads to the same
    // repair; only a stored true without the argument avoids it.
    std::optional<bool> rebuilt;
    std::vector<std::string> arguments;
    bool repairs;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, {}, true},
                                         {true, {}, false},
                                         {true, {"--flag", "--repair-finder"}, true},
                                         {false, {}, true}}) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments) + (c.repairs ? " repairs" : ""));
    // The list, the key and the registry are set anew in each round, since the round before
    // changed them.
    std::filesystem::remove(containerDirectory() / "connections.json");
    Connection::saveAll({makeConnection("tk0000000001", "A")});
    defaults->remove("rebuiltForFullNames");
    if (c.rebuilt) defaults->set("rebuiltForFullNames", *c.rebuilt);
    // One drive belongs to the saved connection and the other, ending in ff, to none. That tells a
    // repair from a reconcile: a repair removes both, a reconcile only the second.
    registry->setDomains({registered("tk0000000001"), registered("tk00000000ff")});
    registry->clearCalls();
    auto engine = scriptedEngine();
    auto model = makeModel(engine->daemon, c.arguments);

    onWorker([&] { model->start(); });

    auto commands = engine->commands();
    ASSERT_FALSE(commands.empty());
    // The catalogue is requested before any other engine command.
    EXPECT_EQ(commands.front(), "config/providers");
    EXPECT_FALSE(model->backends().empty());
    std::vector<std::string> expected;
    if (c.repairs) {
      // A repair removes the listed drive as well and registers it again, so tk0000000001 shows up
      // in both a remove and an add.
      expected = {"domains", "removeDomain tk0000000001 2", "removeDomain tk00000000ff 2",
                  "domains", "addDomain tk0000000001",      "domains"};
    } else {
      // A reconcile leaves tk0000000001 registered without touching it; only the drive without a
      // connection goes.
      expected = {"domains", "removeDomain tk00000000ff", "domains"};
    }
    EXPECT_EQ(registryOperations(), expected);
    // Holds after each round, so after a repair the next plain start only reconciles.
    EXPECT_TRUE(defaults->boolean("rebuiltForFullNames"));
    ASSERT_TRUE(cloud);
    EXPECT_EQ(cloud->starts.load(), 1);
    EXPECT_EQ(model->states().at("tk0000000001"), DriveState::ready());
  }
}

TEST_F(ModelTest, CatalogueKeepsTheFirstOfANameAndSurvivesAFailedReload) {
  // Atomic because the engine's handler may read it on another thread than the one that sets it.
  std::atomic<int> mode{0};
  ScriptedEngine engine([&](const std::string& command, const JSON&) {
    if (mode == 0)
      return ScriptedEngine::reply({{"providers",
                                     {{{"Name", "sftp"}, {"Description", "first"}},
                                      {{"Name", "sftp"}, {"Description", "second"}},
                                      {{"Name", "ftp"}, {"Description", "FTP"}}}}});
    // The text under "error" is what the model has to show, not the status code.
    if (mode == 1) return ScriptedEngine::reply({{"error", "catalogue broke"}}, 500);
    return ScriptedEngine::reply({{"something", 1}});
  });
  auto model = makeModel(engine.daemon);

  onWorker([&] { model->loadCatalog(); });
  // Three entries give two backends: the second "sftp" is dropped and does not replace the first.
  ASSERT_EQ(model->backends().size(), 2u);
  EXPECT_EQ(model->backends().at("sftp").description, "first");
  EXPECT_FALSE(model->catalogError());

  mode = 1;
  onWorker([&] { model->loadCatalog(); });
  // A failed load keeps the previous two backends, so presets stay usable while the error is
  // shown.
  EXPECT_EQ(model->backends().size(), 2u);
  EXPECT_EQ(model->catalogError(), std::optional<std::string>("catalogue broke"));

  // A reply without a list empties the catalogue without an error.
  mode = 2;
  onWorker([&] { model->loadCatalog(); });
  EXPECT_TRUE(model->backends().empty());
  // The error left by the load before is cleared by a load that succeeds.
  EXPECT_FALSE(model->catalogError());
}

TEST_F(ModelTest, DisplayNamesTellEarlierNamesakesApart) {
  auto engine = scriptedEngine();
  // Presets of the captured catalogue: "sftp" titled "SFTP", "ftp" titled "FTP".
  std::vector<Connection> list{
      makeConnection("tk0000000001", "Work", true, 100, "sftp", "sftp"),
      makeConnection("tk0000000002", "work", true, 200, "ftp", "ftp"),
      makeConnection("tk0000000003", "WORK", true, 300, "sftp", "sftp"),
      makeConnection("tk0000000004", "Work", true, 400, "nothing", "sometype"),
      makeConnection("tk0000000005", "Home", false, 100, "sftp", "sftp"),
      makeConnection("tk0000000006", "Home", true, 200, "sftp", "sftp"),
      makeConnection("tk00000000b0", "Same", true, 100, "sftp", "sftp"),
      makeConnection("tk00000000a0", "Same", true, 100, "ftp", "ftp"),
      makeConnection("tk0000000009", "Solo", false, 100, "sftp", "sftp"),
      makeConnection("tk00000000c2", "Pair", true, 200, "sftp", "sftp"),
      makeConnection("tk00000000c1", "Pair", true, 100, "sftp", "sftp"),
  };
  Connection::saveAll(list);
  auto model = makeModel(engine->daemon);
  // Names need the catalogue, because the suffix is taken from the preset's title.
  onWorker([&] { model->loadCatalog(); });

  // Names are compared without regard to case, and only mounted namesakes with an earlier date
  // count. If none of them shares the preset, its title is added, or the backend's name when there
  // is no preset. If one does, a number is added: "WORK" has two earlier namesakes, so it becomes
  // 2 + 1 = 3. List order plays no part: tk00000000c2 is saved before tk00000000c1 but has the
  // later date, so it gets the 2.
  const std::map<std::string, std::string> expected{
      {"tk0000000001", "Work"},
      {"tk0000000002", "work \u2013 FTP"},
      {"tk0000000003", "WORK 3"},  // shares its preset with one of the two, counts both
      {"tk0000000004", "Work \u2013 sometype"},
      {"tk0000000005", "Home"},  // the later mounted one is not earlier
      {"tk0000000006", "Home"},  // an unmounted namesake doesn't count
      {"tk00000000a0", "Same"},  // equal dates: the smaller id keeps the name
      {"tk00000000b0", "Same \u2013 SFTP"},
      {"tk0000000009", "Solo"},
      {"tk00000000c1", "Pair"},
      {"tk00000000c2", "Pair 2"},
  };
  for (const auto& connection : model->connections())
    EXPECT_EQ(model->displayName(connection), expected.at(connection.id)) << connection.id;

  auto ftpWork = model->connections()[2];
  // Index 2 is tk0000000003 on the "sftp" preset. Its drive carries the worked-out name "WORK 3",
  // not the stored "WORK".
  EXPECT_EQ(model->makeDomain(ftpWork).displayName, "WORK 3");
  EXPECT_FALSE(model->makeDomain(ftpWork).supportsSyncingTrash);
  EXPECT_FALSE(model->makeDomain(ftpWork).hidden);
  EXPECT_EQ(model->preset(list[0])->title, "SFTP");
  // The preset id "nothing" matches no preset, so the result is empty; that is the case in which
  // the name falls back to "sometype".
  EXPECT_FALSE(model->preset(list[3]));
}

TEST_F(ModelTest, ReconcileRemovesStaleDrivesAndAddsMissingOrHiddenOnes) {
  // Four cases in one list: A is registered and visible, B is registered but hidden, C is
  // unmounted yet still registered, and D has an id with a path in it. The registry adds a fifth,
  // tk0000000077, which no connection owns.
  Connection::saveAll({makeConnection("tk0000000001", "A"), makeConnection("tk0000000002", "B"),
                       makeConnection("tk0000000003", "C", false),
                       makeConnection("../escape", "D")});
  registry->setDomains({registered("tk0000000001"), registered("tk0000000002", true),
                        registered("tk0000000003"), registered("tk0000000077")});
  // Fails the removal of C's drive once, to show that one failure does not stop the rest of the
  // pass.
  registry->failNext("removeDomain", std::make_exception_ptr(Error("busy")), 1, "tk0000000003");
  auto engine = scriptedEngine();
  auto model = makeModel(engine->daemon);

  onWorker([&] { model->reconcileDomains(); });

  // Removals come before additions. The failed removal of tk0000000003 is followed by the next
  // one, A is left alone because it is already visible, and B is added again to bring it out of
  // hiding.
  EXPECT_EQ(registryOperations(), (std::vector<std::string>{"domains", "removeDomain tk0000000003",
                                                            "removeDomain tk0000000077",
                                                            "addDomain tk0000000002", "domains"}));
  auto states = model->states();
  EXPECT_EQ(states.at("tk0000000001"), DriveState::ready());
  EXPECT_EQ(states.at("tk0000000002"), DriveState::ready());
  // The state follows the connection's mounted setting, even though removing its drive failed.
  EXPECT_EQ(states.at("tk0000000003"), DriveState::unmounted());
  // An id that can't name a drive is never registered and shows why.
  EXPECT_TRUE(states.at("../escape").isProblem());
  EXPECT_NE(states.at("../escape").message.find("../escape"), std::string::npos);

  // Nothing mounted: every drive goes and nothing is added.
  for (const auto& c : std::vector<Connection>(model->connections()))
    if (c.mounted) onWorker([&] { model->setMounted(c, false); });
  // Set after the unmounting above, which works on the registry itself, so the pass starts from
  // two registered drives again.
  registry->setDomains({registered("tk0000000001"), registered("tk0000000099")});
  // Drops the calls logged by the earlier pass and the unmounting, leaving only those of the next
  // reconcile.
  registry->clearCalls();
  onWorker([&] { model->reconcileDomains(); });
  EXPECT_EQ(registryOperations(),
            (std::vector<std::string>{"domains", "removeDomain tk0000000001",
                                      "removeDomain tk0000000099", "domains"}));
  // With no drive left there is nothing to judge access by, so the answer is empty, which is
  // different from a definite false.
  EXPECT_EQ(model->finderAccessAllowed(), std::nullopt);
}

TEST_F(ModelTest, ReconcileMarksEveryConnectionWhenTheDrivesCannotBeListed) {
  Connection::saveAll(
      {makeConnection("tk0000000001", "A"), makeConnection("tk0000000002", "B", false)});
  // Only the listing fails; the connection list itself is readable.
  registry->failNext("domains", std::make_exception_ptr(Error("registry unreadable")));
  auto model = makeModel(scriptedEngine()->daemon);

  onWorker([&] { model->reconcileDomains(); });

  // The pass ends at the failed listing. If it were taken for an empty registry, the mounted
  // connection's drive would be added here.
  EXPECT_EQ(registryOperations(), std::vector<std::string>{"domains"});
  for (const auto& id : {"tk0000000001", "tk0000000002"})
    EXPECT_EQ(model->states().at(id), DriveState::problem("registry unreadable"));

  // A failing list in the state refresh keeps every state.
  registry->failNext("domains", std::make_exception_ptr(Error("again")));
  // The failure is swallowed: the state keeps the text "registry unreadable" and does not take on
  // "again".
  onWorker([&] { model->refreshStates(); });
  EXPECT_EQ(model->states().at("tk0000000002"), DriveState::problem("registry unreadable"));
}

TEST_F(ModelTest, StatesFollowTheRegistryWithTheSignInOverlay) {
  Connection::saveAll(
      {makeConnection("tk0000000001", "Ready"), makeConnection("tk0000000002", "Off"),
       makeConnection("tk0000000003", "Gone"), makeConnection("tk0000000004", "Unmounted", false),
       makeConnection("tk0000000005", "Expired")});
  // tk0000000003 is mounted but missing here, and tk0000000099 is hidden and has no connection.
  registry->setDomains({registered("tk0000000001"), registered("tk0000000002"),
                        registered("tk0000000005"), registered("tk0000000099", true)});
  registry->setUserEnabled("tk0000000002", false);
  registry->setUserEnabled("tk0000000099", false);
  auto model = makeModel(scriptedEngine()->daemon);
  // Counts announcements of the states only, since other properties can be announced in the same
  // refresh.
  int announced = 0;
  model->subscribe([&](AppModel::Property property) {
    if (property == AppModel::Property::states) ++announced;
  });
  // The marks cover a switched-off drive, an unmounted connection, a ready drive and an id without
  // a connection. The mark replaces the unmounted and the ready state but not the disabled one.
  model->signInExpired() = {"tk0000000002", "tk0000000004", "tk0000000005", "tk00000000ee"};

  onWorker([&] { model->refreshStates(); });

  const std::map<std::string, DriveState> expected{
      {"tk0000000001", DriveState::ready()},
      {"tk0000000002", DriveState::disabled()},  // never overwritten by the sign-in mark
      {"tk0000000003", DriveState::problem("Not registered with the file manager")},
      {"tk0000000004", DriveState::signInNeeded()},
      {"tk0000000005", DriveState::signInNeeded()},
  };
  // The whole map is compared, so it also shows that neither tk0000000099 nor tk00000000ee gets a
  // state.
  EXPECT_EQ(model->states(), expected);
  // Five states change in one refresh, yet observers are told once.
  EXPECT_EQ(announced, 1);
  // One visible drive that is switched on is enough, here tk0000000001 or tk0000000005, although
  // tk0000000002 is off.
  EXPECT_EQ(model->finderAccessAllowed(), std::optional<bool>(true));

  // Only hidden or switched-off drives visible: access is off.
  registry->setUserEnabled("tk0000000001", false);
  registry->setUserEnabled("tk0000000005", false);
  onWorker([&] { model->refreshStates(); });
  EXPECT_EQ(model->finderAccessAllowed(), std::optional<bool>(false));

  EXPECT_EQ(DriveState::checking().label(), "Checking…");
  EXPECT_EQ(DriveState::unmounted().label(), "Disconnected");
  // A problem has no fixed label: its own message is shown unchanged.
  EXPECT_EQ(DriveState::problem("As is").label(), "As is");
}

TEST_F(ModelTest, RevealOpensTheDriveFolderOrGivesUpAfterEightAttempts) {
  Connection::saveAll({makeConnection("tk0000000001", "A")});
  auto model = makeModel(scriptedEngine()->daemon);
  auto connection = model->connections()[0];

  // No drive registered: no manager, no attempt.
  EXPECT_FALSE(onWorker([&] { return model->revealInFinder(connection); }));
  // The attempt ends before the first pause, because without a registered drive waiting could not
  // help.
  EXPECT_TRUE(clock->sleeps().empty());

  registry->setDomains({registered("tk0000000001")});
  EXPECT_FALSE(onWorker([&] { return model->revealInFinder(connection); }));
  // The pause grows by a quarter second per attempt: 0.25 × 1 up to 0.25 × 8, 9 seconds in all.
  // The test's clock only records them.
  EXPECT_EQ(clock->sleeps(), (std::vector<double>{0.25, 0.5, 0.75, 1, 1.25, 1.5, 1.75, 2}));
  // One lookup for each pause, so the folder is asked for eight times and then no more.
  EXPECT_EQ(registry->calls("userVisibleURL").size(), 8u);
  // Giving up leaves a problem on the drive, not only a false result.
  EXPECT_TRUE(model->states().at("tk0000000001").isProblem());

  auto location = folder.path() / "Drive A";
  std::filesystem::create_directories(location);
  // The folder is looked up under the root container's identifier, so the location has to be
  // registered for that item.
  registry->setUserVisibleURL("tk0000000001", std::string(platform::rootContainerItemIdentifier),
                              location);
  EXPECT_TRUE(onWorker([&] { return model->revealInFinder(connection); }));
  EXPECT_EQ(workspace->folders.back(), location);

  // A desktop without a file manager: no wait and no retry, and the drive stays as it was.
  onWorker([&] { model->refreshStates(); });
  // Taken after the refresh, which has replaced the problem left by the failed reveal. Otherwise
  // the comparison below would hold for a drive that was already marked.
  auto before = model->states().at("tk0000000001");
  // The clock keeps its earlier pauses, so the count is compared with this starting value and not
  // with zero.
  auto sleeps = clock->sleeps().size();
  workspace->noFileManager = true;
  EXPECT_FALSE(onWorker([&] { return model->revealInFinder(connection); }));
  EXPECT_EQ(clock->sleeps().size(), sleeps);
  EXPECT_EQ(model->states().at("tk0000000001"), before);
  EXPECT_FALSE(model->states().at("tk0000000001").isProblem());
}

TEST_F(ModelTest, AnUnreadableListChangesNothingUntilAConnectionIsAdded) {
  // The text is not valid JSON, so the list can't be read, which must not be confused with a list
  // that is empty.
  platform::writeFileAtomically(Connection::storePath(), "{ not a list");
  registry->setDomains({registered("tk0000000001"), registered("tk0000000002")});
  auto engine = scriptedEngine();
  auto model = makeModel(engine->daemon);
  ASSERT_TRUE(model->storeProblem());
  // The message names the file the unreadable text is kept in, so the user can find it.
  EXPECT_NE(model->storeProblem()->find("connections.json.unreadable"), std::string::npos);
  EXPECT_TRUE(model->connections().empty());

  onWorker([&] { model->start(); });

  // No prune, no repair (even on a first launch), no drive removed, nothing saved.
  for (const auto& command : engine->commands()) EXPECT_NE(command, "config/delete");
  // Only listings. With no connections in memory both registered drives would look stale, and an
  // ordinary reconcile would remove them.
  EXPECT_EQ(registryOperations(), (std::vector<std::string>{"domains", "domains"}));
  EXPECT_EQ(*platform::readFile(Connection::storePath()), "{ not a list");
  // The key stays unset because no repair ran, so a later start with a readable list still does
  // it.
  EXPECT_FALSE(defaults->boolean("rebuiltForFullNames"));

  // Adding keeps the unreadable file aside and then the list is the store's again.
  onWorker([&] { model->addConnection(makeConnection("tk0000000003", "New")); });
  EXPECT_EQ(
      *platform::readFile(Connection::keptCopyPath().parent_path() / "connections.json.unreadable"),
      "{ not a list");
  // Read back from disk, so the new list has really replaced the unreadable one and holds just the
  // added connection.
  EXPECT_EQ(Connection::readAll().connections.size(), 1u);
  EXPECT_FALSE(model->storeProblem());
}
