#include "App/MenuBar/TarnwickApp.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QFrame>
#include <QMenu>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QVBoxLayout>

#include "App/MenuBar/BuildingBlockWidgets.h"
#include "App/MenuBar/DriveHostLauncher.h"
#include "App/MenuBar/Symbols.h"
#include "App/MenuBar/UpdateBanner.h"
#include "App/MenuBar/UpdateWindows.h"
#include "Platform/Bundle.h"
#include "Platform/Log.h"
#include "Platform/UserDefaults.h"
#include "Shared/Localization.h"

namespace tarnwick {

namespace {

TarnwickApp* currentApp = nullptr;

constexpr const char* menuBarWindowName = "MenuBarExtra";
constexpr int popoverWidth = 340;

QString qtext(const std::string& text) {
  return QString::fromStdString(text);
}

// A text of the application's string table (the key is the English text).
QString tableText(const std::string& key) {
  return qtext(platform::Bundle::main()->localizedString(key, key));
}

QFrame* divider() {
  auto* line = new QFrame;
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  return line;
}

constexpr const char* hasContentProperty = "sceneHasContent";

// The window's content, once it has one.
void setSceneContent(QWidget* window, QWidget* content) {
  window->layout()->addWidget(content);
  // The window may not shrink below what its content needs.
  window->setMinimumSize(content->minimumSizeHint());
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
  windowsToken_ = model_->subscribe([this](AppModel::Property property) {
    if (property == AppModel::Property::connections) followConnections();
  });
  if (options_.launchDriveHost) {
    // Only once start-up has registered the drives as the list says: a host started before
    // a repair would see them all go and end, and nothing would start it again.
    auto keep = [this] {
      if (hostKeeper_) return;
      hostKeeper_ = std::make_unique<DriveHostKeeper>(options_.driveHost);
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
                       if (reason == QSystemTrayIcon::Trigger) showPopover();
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
    window = sceneWindow(id, qtext(localized("Files")), view);
    size = browserWindowSize;
  } else if (id == scene::transfers) {
    window = sceneWindow(id, qtext(localized("Transfers")),
                         screens.transfers ? screens.transfers(*this) : nullptr);
    size = transfersWindowSize;
  } else {
    return nullptr;
  }
  offerQuit(window);
  window->setProperty("sceneValue", value ? qtext(*value) : QVariant());
  window->resize(std::max(size.width, window->minimumWidth()),
                 std::max(size.height, window->minimumHeight()));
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

QWidget* TarnwickApp::builtInPanel() {
  auto* panel = new QWidget;
  auto* column = new QVBoxLayout(panel);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(new UpdateBanner(updater(), [] { closeMenuBarWindows(); }));

  auto addRows = [&](std::vector<std::pair<std::string, std::function<void()>>> rows) {
    auto* group = new QWidget;
    auto* layout = new QVBoxLayout(group);
    layout->setContentsMargins(6, 6, 6, 6);
    layout->setSpacing(0);
    for (auto& [text, action] : rows) {
      auto* row = new MenuRowButtonStyle::HoverRow(qtext(localized(text)));
      QObject::connect(row, &QAbstractButton::clicked, row, action);
      layout->addWidget(row);
    }
    column->addWidget(group);
  };
  addRows({{"Manage Connections…",
            [this] {
              openWindow(scene::main);
              activate();
              closeMenuBarWindows();
            }},
           {"Transfers", [this] {
              closeMenuBarWindows();
              activate();
              openWindow(scene::transfers);
            }}});
  column->addWidget(divider());
  addRows({{"Check for Updates…",
            [this] {
              closeMenuBarWindows();
              activate();
              updater().controller().checkForUpdates();
            }},
           {"Settings…",
            [this] {
              closeMenuBarWindows();
              activate();
              openSettings();
            }},
           {"Quit Tarnwick", [this] { quit(); }}});
  return panel;
}

void TarnwickApp::showPopover() {
  if (!popover_) {
    auto* window = new QWidget(nullptr, Qt::Popup);
    window->setObjectName(menuBarWindowName);
    window->setFixedWidth(popoverWidth);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto& screens = content();
    layout->addWidget(screens.menuBar ? screens.menuBar(*this) : builtInPanel());
    popover_ = window;
  }
  popover_->adjustSize();
  // Beside the tray icon when the desktop tells where it is, else at the pointer.
  QRect anchor = tray_ ? tray_->geometry() : QRect();
  QPoint point = anchor.isValid() ? anchor.bottomLeft() : QCursor::pos();
  if (auto* screen = QGuiApplication::screenAt(point)) {
    QRect area = screen->availableGeometry();
    QSize size = popover_->sizeHint();
    point.setX(
        std::clamp(point.x(), area.left(), std::max(area.left(), area.right() - size.width())));
    if (point.y() + size.height() > area.bottom())
      point.setY(
          std::max(area.top(), (anchor.isValid() ? anchor.top() : point.y()) - size.height()));
  }
  popover_->move(point);
  popover_->show();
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
      // gives a fresh one. Later, as the removal may come from within the window.
      window->close();
      window->deleteLater();
      entry = windows_.erase(entry);
      continue;
    }
    // The connection it was opened for has arrived.
    if (connection && !hasContent && screens.fileBrowser)
      setSceneContent(window, screens.fileBrowser(*this, *connection));
    ++entry;
  }
}

void TarnwickApp::offerQuit(QWidget* window) {
  auto* action = new QAction(qtext(localized("Quit Tarnwick")), window);
  action->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  action->setShortcutContext(Qt::WindowShortcut);
  QObject::connect(action, &QAction::triggered, window, [this] { quit(); });
  window->addAction(action);
}

void TarnwickApp::quit() {
  QApplication::quit();
}

}  // namespace tarnwick
