#include "App/Program/TarnwickApp.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QDialog>
#include <QElapsedTimer>
#include <QFrame>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QVBoxLayout>
#include <chrono>
#include <thread>

#include "App/FileBrowser/EditedFiles.h"
#include "App/Program/DriveHostLauncher.h"
#include "App/Transfers/TransfersView.h"
#include "App/Tray/MenuBarView.h"
#include "App/Updates/UpdateWindows.h"
#include "App/Widgets/BuildingBlockWidgets.h"
#include "App/Widgets/Symbols.h"
#include "DriveHost/DriveHost.h"
#include "Platform/Desktop/Workspace.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Shared/Localization.h"
#include "Shared/SharedContainer.h"

namespace tarnwick {

namespace {

TarnwickApp* currentApp = nullptr;

constexpr const char* menuBarWindowName = "MenuBarExtra";

// A text of the application's string table (the key is the English text).
QString tableText(const std::string& key) {
  return qtext(platform::Bundle::main()->localizedString(key, key));
}

constexpr const char* hasContentProperty = "sceneHasContent";

// What a window may take of its screen: the screen's available area, less the frame and
// title bar the desktop adds around it.
QSize screenRoom() {
  auto* screen = QGuiApplication::primaryScreen();
  if (!screen) return QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  constexpr int frameWidth = 16, frameHeight = 48;
  auto area = screen->availableGeometry().size();
  return QSize(std::max(area.width() - frameWidth, 200), std::max(area.height() - frameHeight, 200));
}

// The window's content, once it has one.
void setSceneContent(QWidget* window, QWidget* content) {
  window->layout()->addWidget(content);
  // The window may not shrink below what its content needs, nor need more than its screen
  // has (a small screen, a large scale): the content then scrolls or gives way.
  auto needs = content->minimumSizeHint().expandedTo(QSize(0, 0));
  window->setMinimumSize(needs.boundedTo(screenRoom()));
  window->setProperty(hasContentProperty, true);
}

// A top-level window of one scene: its content, or nothing while no screen is registered.
QWidget* sceneWindow(const std::string& id, const QString& title, QWidget* content) {
  auto* window = new QWidget(nullptr, Qt::Window);
  window->setObjectName(qtext(id));
  window->setWindowTitle(title);
  window->setWindowIcon(applicationIcon());
  auto* layout = new QVBoxLayout(window);
  layout->setContentsMargins(0, 0, 0, 0);
  if (content) setSceneContent(window, content);
  return window;
}

// The tray's icon by its name in the desktop's icon theme: a symbolic icon, which the panel
// draws in its own colours, dark on a light panel and light on a dark one. Run from the build,
// where no theme has it, the same drawing comes from the resources.
QIcon trayIconImage() {
  constexpr const char* themeName = "tarnwick-symbolic";
  if (QIcon::hasThemeIcon(themeName)) return QIcon::fromTheme(themeName);
  if (auto path = platform::Bundle::main()->pathForResource("MenuBarIcon", "svg"))
    return QIcon(qtext(path->string()));
  return {};
}

// Tells the model whether the main window is open (the taskbar rule reads it).
class MainWindowWatch : public QObject {
 public:
  MainWindowWatch(QObject* parent, std::weak_ptr<AppModel> model)
      : QObject(parent), model_(std::move(model)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show || event->type() == QEvent::Hide) {
      if (auto model = model_.lock()) model->setMainWindowOpen(event->type() == QEvent::Show);
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  std::weak_ptr<AppModel> model_;
};

// The popover's window: frameless, kept out of the taskbar, and closed when it loses focus
// or on Escape, as tray popovers on this desktop are. (A popup window would need a parent
// window under Wayland, which a tray icon does not give.)
class PopoverWindow : public QWidget {
 public:
  static constexpr int border = 1;

  explicit PopoverWindow(std::function<void()> resized)
      : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
        resized_(std::move(resized)) {
    setObjectName(menuBarWindowName);
    // Named for assistive tools, which announce the window as it takes the focus.
    setWindowTitle(tableText("Tarnwick"));
    setAccessibleName(windowTitle());
  }

  // The click on the tray icon that took the focus away must not open it again at once.
  bool closedByFocusJustNow() const {
    return closedByFocus_.isValid() && closedByFocus_.elapsed() < 300;
  }

 protected:
  bool event(QEvent* event) override {
    if (event->type() == QEvent::WindowDeactivate && isVisible()) {
      closedByFocus_.start();
      close();
    }
    return QWidget::event(event);
  }
  void keyPressEvent(QKeyEvent* event) override {
    if (event->key() == Qt::Key_Escape) {
      close();
      return;
    }
    QWidget::keyPressEvent(event);
  }
  // A frameless window gets no shadow or edge from the desktop; a thin line sets it apart.
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::Mid));
    painter.setBrush(palette().color(QPalette::Window));
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
  }
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    // A row that expands makes the window taller; it must stay on the screen.
    if (isVisible() && resized_) resized_();
  }

 private:
  std::function<void()> resized_;
  QElapsedTimer closedByFocus_;
};

// The popover's ways out of itself, through the running application. Posted work may
// arrive after the application is gone; it then does nothing.
class ApplicationPopoverEnvironment : public PopoverEnvironment {
 public:
  void openWindow(const std::string& scene, const std::optional<std::string>& value) override {
    if (auto* app = TarnwickApp::current()) app->openWindow(scene, value);
  }
  void openSettings() override {
    if (auto* app = TarnwickApp::current()) app->openSettings();
  }
  void activate() override {
    if (auto* app = TarnwickApp::current()) app->activate();
  }
  void closeMenuBarWindows() override { TarnwickApp::closeMenuBarWindows(); }
  void showAboutPanel() override {
    static QPointer<QMessageBox> panel;
    if (!panel) {
      panel = new QMessageBox;
      panel->setAttribute(Qt::WA_DeleteOnClose);
      panel->setWindowTitle(qtext(localized("About Tarnwick")));
      panel->setIconPixmap(applicationIcon().pixmap(64, 64));
      panel->setText("<b>Tarnwick</b>");
      panel->setInformativeText(
          qtext(localized("Version %@", Updater::defaultConfiguration().currentDisplayVersion)));
      panel->setStandardButtons(QMessageBox::Ok);
      panel->setModal(false);
    }
    panel->show();
    panel->raise();
    panel->activateWindow();
  }
  void openWebPage(const platform::URL& url) override {
    // Starting the browser is a program launch; the popover does not wait for it.
    std::thread([url] {
      if (!platform::Workspace::shared()->openURL(url))
        platform::Logger("app.tarnwick.mac", "app").error("Couldn't open " + url.string());
    }).detach();
  }
  void checkForUpdates() override {
    if (auto* app = TarnwickApp::current()) app->updater().controller().checkForUpdates();
  }
  void quit() override {
    if (auto* app = TarnwickApp::current()) app->quit();
  }
};

}  // namespace

TarnwickApp::Content& TarnwickApp::content() {
  static Content registered;
  return registered;
}

TarnwickApp::TarnwickApp() : TarnwickApp(Options{}) {}

TarnwickApp::TarnwickApp(Options options) : options_(std::move(options)) {
  currentApp = this;
  if (!options_.updateWindows) options_.updateWindows = std::make_shared<UpdateWindows>();
  if (!options_.makeModel) {
    options_.makeModel = [] {
      AppModel::Options options;
      // The model reads the command line itself ("--repair-finder").
      for (const auto& argument : QCoreApplication::arguments().mid(1))
        options.arguments.push_back(argument.toStdString());
      options.drivesServed = [] { return DriveHost::isRunning(containerDirectory()); };
      options.startDriveHost = [] { DriveHostLauncher::ensureRunning(); };
      return AppModel::create(std::move(options));
    };
  }
}

AppModel& TarnwickApp::model() {
  if (model_) return *model_;
  model_ = options_.makeModel();
  model_->updater =
      std::make_shared<Updater>(options_.updateWindows, options_.updaterConfiguration);
  // On this desktop a program is in the taskbar exactly while it has a window open, so the
  // taskbar rule needs no switch of ours.
  model_->setActivationPolicyHandler([](bool) {});
  model_->activateApplication = [] {
    if (auto* app = TarnwickApp::current()) app->activate();
  };
  model_->releaseConnection = [](const std::string& id) {
    if (auto edits = EditedFiles::sharedIfMade()) edits->forgetConnection(id);
  };
  windowsToken_ = model_->subscribe([this](AppModel::Property property) {
    if (property == AppModel::Property::connections) followConnections();
  });
  if (options_.launchDriveHost) {
    // Only once start-up has registered the drives as the list says: a host started before
    // a repair would see them all go and end, and nothing would start it again.
    std::weak_ptr<AppModel> weak = model_;
    auto keep = [this, weak] {
      if (hostKeeper_) return;
      auto options = options_.driveHost;
      options.started = [weak] {
        // The drives count as on once the new host holds its lock; look again when it had
        // time.
        std::thread([weak] {
          std::this_thread::sleep_for(std::chrono::seconds(2));
          if (auto model = weak.lock()) model->refreshStates();
        }).detach();
      };
      hostKeeper_ = std::make_unique<DriveHostKeeper>(options);
      hostKeeper_->start();
    };
    modelToken_ = model_->subscribe([keep](AppModel::Property property) {
      if (property == AppModel::Property::startedUp) keep();
    });
    if (model_->startedUp()) keep();
  }
  return *model_;
}

TarnwickApp::~TarnwickApp() {
  for (auto& [key, window] : windows_) delete window.data();
  delete settings_.data();
  delete popover_.data();
  delete tray_;
  trayMenu_.reset();
  hostKeeper_.reset();
  if (model_) {
    model_->unsubscribe(windowsToken_);
    model_->unsubscribe(modelToken_);
    model_.reset();
  }
  if (currentApp == this) currentApp = nullptr;
}

WindowActions TarnwickApp::windowActions() {
  WindowActions actions;
  actions.openWindow = [](const std::string& scene, const std::optional<std::string>& value) {
    if (auto* app = TarnwickApp::current()) app->openWindow(scene, value);
  };
  actions.activate = [] {
    if (auto* app = TarnwickApp::current()) app->activate();
  };
  actions.menu = [] {
    auto* app = TarnwickApp::current();
    return app ? app->windowMenu() : std::vector<MenuRow>{};
  };
  return actions;
}

TarnwickApp* TarnwickApp::current() {
  return currentApp;
}

void TarnwickApp::launch() {
  model();
  if (options_.trayIcon && !tray_) {
    tray_ = new QSystemTrayIcon(trayIconImage());
    tray_->setToolTip("Tarnwick");
    // Desktops that show only a menu for a tray item get the same ways in.
    trayMenu_ = std::make_unique<QMenu>();
    QObject::connect(trayMenu_->addAction(qtext(localized("Open Tarnwick"))), &QAction::triggered,
                     [this] { showPopover(); });
    QObject::connect(trayMenu_->addAction(qtext(localized("Manage Connections…"))),
                     &QAction::triggered, [this] {
                       openWindow(scene::main);
                       activate();
                     });
    trayMenu_->addSeparator();
    QObject::connect(trayMenu_->addAction(qtext(localized("Quit Tarnwick"))), &QAction::triggered,
                     [this] { quit(); });
    tray_->setContextMenu(trayMenu_.get());
    QObject::connect(tray_, &QSystemTrayIcon::activated,
                     [this](QSystemTrayIcon::ActivationReason reason) {
                       if (reason == QSystemTrayIcon::Trigger) togglePopover();
                     });
    tray_->show();
  }
  bool presents = presentsMainWindowAtLaunch(*platform::UserDefaults::standard());
  // Without a tray on this desktop the icon is nowhere to be seen, so the application shows
  // its main window rather than running unseen.
  if (!presents && tray_ && !QSystemTrayIcon::isSystemTrayAvailable()) {
    platform::Logger("app.tarnwick.mac", "app")
        .notice("No tray on this desktop; showing the main window");
    presents = true;
  }
  // Without a tray nothing is left to reach the application by once its windows are closed:
  // closing the last one quits it (the drive host serves the drives on).
  QApplication::setQuitOnLastWindowClosed(!tray_ || !QSystemTrayIcon::isSystemTrayAvailable());
  if (presents) openWindow(scene::main);
}

QWidget* TarnwickApp::makeWindow(const std::string& id, const std::optional<std::string>& value) {
  auto& screens = content();
  QWidget* window = nullptr;
  SceneSize size;
  if (id == scene::main) {
    window = sceneWindow(id, tableText("Tarnwick"),
                         screens.mainWindow ? screens.mainWindow(*this) : nullptr);
    window->installEventFilter(new MainWindowWatch(window, modelPointer()));
    size = mainWindowSize;
  } else if (id == scene::browser) {
    QWidget* view = nullptr;
    auto connection = browserConnection(model().connections(), value);
    if (connection && screens.fileBrowser) view = screens.fileBrowser(*this, *connection);
    // Named after its connection from the start, as the window list shows it.
    window = sceneWindow(id, connection ? qtext(connection->displayName) : qtext(localized("Files")),
                         view);
    size = browserWindowSize;
  } else if (id == scene::transfers) {
    window = sceneWindow(id, qtext(localized("Transfers")),
                         screens.transfers ? screens.transfers(*this) : new TransfersView());
    size = transfersWindowSize;
  } else {
    return nullptr;
  }
  offerQuit(window);
  window->setProperty("sceneValue", value ? qtext(*value) : QVariant());
  // Its own size, wholly on the screen.
  window->resize(QSize(std::max(size.width, window->minimumWidth()),
                       std::max(size.height, window->minimumHeight()))
                     .boundedTo(screenRoom()));
  return window;
}

QWidget* TarnwickApp::openWindow(const std::string& id, const std::optional<std::string>& value) {
  // Only the browser scene tells its windows apart by value.
  auto key = std::make_pair(id, id == scene::browser ? value.value_or("") : std::string());
  auto& slot = windows_[key];
  if (!slot) slot = makeWindow(id, id == scene::browser ? value : std::nullopt);
  if (!slot) {
    windows_.erase(key);
    return nullptr;
  }
  slot->show();
  slot->raise();
  slot->activateWindow();
  return slot;
}

QWidget* TarnwickApp::window(const std::string& id, const std::optional<std::string>& value) const {
  auto key = std::make_pair(id, id == scene::browser ? value.value_or("") : std::string());
  auto found = windows_.find(key);
  return found == windows_.end() ? nullptr : found->second.data();
}

QWidget* TarnwickApp::openSettings() {
  if (!settings_) {
    auto tab = selectedSettingsTab(*platform::UserDefaults::standard());
    auto& screens = content();
    settings_ = sceneWindow("settings", tableText("Settings"),
                            screens.settings ? screens.settings(*this, tab) : nullptr);
    if (!screens.settings) settings_->resize(560, 400);
    offerQuit(settings_);
  }
  settings_->show();
  settings_->raise();
  settings_->activateWindow();
  return settings_;
}

void TarnwickApp::activate() {
  QWidget* front = QApplication::activeWindow();
  if (!front) {
    for (auto* widget : QApplication::topLevelWidgets()) {
      if (widget->isVisible() && widget->objectName() != menuBarWindowName) front = widget;
    }
  }
  if (front) {
    front->raise();
    front->activateWindow();
  }
}

void TarnwickApp::handOver() {
  auto* main = openWindow(scene::main);
  if (main) {
    main->showNormal();
    main->raise();
    main->activateWindow();
  }
}

void TarnwickApp::closeMenuBarWindows() {
  for (auto* widget : QApplication::topLevelWidgets()) {
    if (widget->isVisible() && widget->objectName().contains(menuBarWindowName)) widget->close();
  }
}

QWidget* TarnwickApp::makePopover() {
  auto* window = new PopoverWindow([this] { placePopover(); });
  auto* layout = new QVBoxLayout(window);
  layout->setContentsMargins(PopoverWindow::border, PopoverWindow::border, PopoverWindow::border,
                             PopoverWindow::border);
  // The window is as tall as its content, and grows and shrinks with it.
  layout->setSizeConstraint(QLayout::SetFixedSize);
  auto& screens = content();
  QWidget* view = nullptr;
  if (screens.menuBar) {
    view = screens.menuBar(*this);
  } else {
    view = new MenuBarView(
        MenuBarViewModel::create({modelPointer(), std::make_shared<ApplicationPopoverEnvironment>(),
                                  screens.importSources}));
  }
  layout->addWidget(view);
  return window;
}

void TarnwickApp::showPopover() {
  if (!popover_) popover_ = makePopover();
  popover_->adjustSize();
  placePopover();
  popover_->show();
  popover_->raise();
  popover_->activateWindow();
}

void TarnwickApp::followConnections() {
  auto& screens = content();
  const auto& connections = model().connections();
  for (auto entry = windows_.begin(); entry != windows_.end();) {
    const auto& [key, window] = *entry;
    if (key.first != scene::browser || !window) {
      ++entry;
      continue;
    }
    auto connection = browserConnection(connections, key.second);
    bool hasContent = window->property(hasContentProperty).toBool();
    if (!connection && hasContent) {
      // Its connection was removed: the window goes with it, and opening that id again
      // gives a fresh one. Later, as the removal may come from within the window or while it
      // runs a dialog of its own.
      retireWindow(window);
      entry = windows_.erase(entry);
      continue;
    }
    // The connection it was opened for has arrived.
    if (connection && !hasContent && screens.fileBrowser) {
      window->setWindowTitle(qtext(connection->displayName));
      setSceneContent(window, screens.fileBrowser(*this, *connection));
    }
    ++entry;
  }
}

std::vector<MenuRow> TarnwickApp::windowMenu() {
  if (!menuModel_)
    menuModel_ =
        MenuBarViewModel::create({modelPointer(), std::make_shared<ApplicationPopoverEnvironment>(),
                                  content().importSources});
  // The window shows the connections and adds them itself.
  std::vector<MenuRow> rows;
  for (auto& row : menuModel_->connectionMenu())
    if (row.text != localized("Add Connection…") && row.text != localized("Manage Connections…"))
      rows.push_back(std::move(row));
  rows.push_back({});
  for (auto& row : menuModel_->applicationMenu()) {
    if (row.text == localized("Quit Tarnwick")) rows.push_back({});
    rows.push_back(std::move(row));
  }
  return rows;
}

void TarnwickApp::offerQuit(QWidget* window) {
  auto* action = new QAction(qtext(localized("Quit Tarnwick")), window);
  action->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  action->setShortcutContext(Qt::WindowShortcut);
  QObject::connect(action, &QAction::triggered, window, [this] { quit(); });
  window->addAction(action);
}

void TarnwickApp::togglePopover() {
  auto* window = static_cast<PopoverWindow*>(popover_.data());
  if (window && window->isVisible()) {
    window->close();
    return;
  }
  // The click on the icon took the focus from the open popover, which closed: that click
  // meant to close it.
  if (window && window->closedByFocusJustNow()) return;
  showPopover();
}

void TarnwickApp::placePopover() {
  if (!popover_) return;
  // Beside the tray icon when the desktop tells where it is, else at the pointer; wholly on
  // the screen that holds either.
  QRect icon = tray_ ? tray_->geometry() : QRect();
  QPoint pointer = QCursor::pos();
  QScreen* screen = QGuiApplication::screenAt(icon.isValid() ? icon.center() : pointer);
  if (!screen) screen = QGuiApplication::primaryScreen();
  QRect area = screen ? screen->availableGeometry() : QRect();
  QSize size = popover_->size();
  ScreenRect trayIcon;
  if (icon.isValid()) trayIcon = {icon.x(), icon.y(), icon.width(), icon.height()};
  auto placement = popoverPlacement(trayIcon, pointer.x(), pointer.y(), size.width(), size.height(),
                                    {area.x(), area.y(), area.width(), area.height()});
  popover_->move(placement.x, placement.y);
}

void TarnwickApp::quit() {
  QApplication::quit();
}

}  // namespace tarnwick
