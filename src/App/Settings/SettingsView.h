#pragma once

#include <QAbstractButton>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "App/Settings/SettingsModel.h"

class QComboBox;
class QScrollArea;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace tarnwick {

class ActivitySpinner;
class LinkButton;

// A switch: an on/off control drawn as a track with a knob. Space and a click flip it.
class SwitchButton : public QAbstractButton {
 public:
  // `name` is what screen readers read (the row's title).
  explicit SwitchButton(const QString& name, QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
};

// The tabs draw their view models; each keeps its own for as long as the window lives.
class GeneralSettingsView : public QWidget {
 public:
  explicit GeneralSettingsView(std::unique_ptr<GeneralSettingsModel> model,
                               QWidget* parent = nullptr);
  GeneralSettingsModel& viewModel() { return *model_; }

 private:
  void update();
  std::unique_ptr<GeneralSettingsModel> model_;
  QComboBox* language_ = nullptr;
  QWidget* restartRow_ = nullptr;
  SwitchButton* login_ = nullptr;
  SwitchButton* automatic_ = nullptr;
  QPushButton* check_ = nullptr;
};

class DrivesSettingsView : public QWidget {
 public:
  explicit DrivesSettingsView(std::unique_ptr<DrivesSettingsModel> model,
                              QWidget* parent = nullptr);
  DrivesSettingsModel& viewModel() { return *model_; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void update();
  std::unique_ptr<DrivesSettingsModel> model_;
  QLabel* accessSymbol_ = nullptr;
  QLabel* accessText_ = nullptr;
  QPushButton* showMeHow_ = nullptr;
  SwitchButton* drives_ = nullptr;
  SwitchButton* search_ = nullptr;
  SwitchButton* s3_ = nullptr;
  QComboBox* refresh_ = nullptr;
  QPushButton* repair_ = nullptr;
};

class SyncSettingsView : public QWidget {
 public:
  explicit SyncSettingsView(std::unique_ptr<SyncSettingsModel> model, QWidget* parent = nullptr);
  SyncSettingsModel& viewModel() { return *model_; }

 protected:
  // The passphrase fields are emptied whenever the tab goes out of sight.
  void hideEvent(QHideEvent*) override;

 private:
  void update();
  void clearPassphrases();
  std::unique_ptr<SyncSettingsModel> model_;
  SwitchButton* enabled_ = nullptr;
  QLabel* folder_ = nullptr;
  QPushButton* choose_ = nullptr;
  QWidget* passphraseBox_ = nullptr;
  QLabel* passphraseHelp_ = nullptr;
  QLineEdit* passphrase_ = nullptr;
  QLabel* confirmationLabel_ = nullptr;
  QLineEdit* confirmation_ = nullptr;
  QLabel* folderError_ = nullptr;
  ActivitySpinner* settingUp_ = nullptr;
  QPushButton* cancelFolder_ = nullptr;
  QPushButton* useFolder_ = nullptr;
  QWidget* status_ = nullptr;
  QLabel* lastSynced_ = nullptr;
  ActivitySpinner* syncing_ = nullptr;
  QWidget* failureRow_ = nullptr;
  QLabel* failure_ = nullptr;
  QLabel* skipped_ = nullptr;
  QPushButton* syncNow_ = nullptr;
  QWidget* heldBack_ = nullptr;
  QWidget* heldRows_ = nullptr;
  std::vector<std::pair<std::string, std::string>> heldListed_;  // id and name of each row
};

class TransferSettingsView : public QWidget {
 public:
  explicit TransferSettingsView(std::unique_ptr<TransferSettingsModel> model,
                                QWidget* parent = nullptr);
  TransferSettingsModel& viewModel() { return *model_; }

 private:
  std::unique_ptr<TransferSettingsModel> model_;
};

class AdvancedSettingsView : public QWidget {
 public:
  explicit AdvancedSettingsView(std::unique_ptr<AdvancedSettingsModel> model,
                                QWidget* parent = nullptr);
  AdvancedSettingsModel& viewModel() { return *model_; }

 private:
  void update();
  std::unique_ptr<AdvancedSettingsModel> model_;
  SwitchButton* crash_ = nullptr;
  SwitchButton* usage_ = nullptr;
  SwitchButton* debug_ = nullptr;
};

// The settings window's content: the tab bar and the selected tab, 520 wide, as tall as the
// selected tab needs.
class SettingsView : public QWidget {
 public:
  struct Environment {
    std::shared_ptr<Updater> updater;
    // Brings the main window forward ("Show Me How").
    std::function<void()> openMainWindow;
    // Brings the application to the front.
    std::function<void()> activate;
    // Empty: relaunchApplication.
    std::function<void()> relaunch;
    // Empty: the desktop's.
    std::shared_ptr<Workspace> workspace;
    // The application's own settings; empty: the standard defaults.
    std::shared_ptr<platform::UserDefaults> defaults;
    // Dates the "Last synced" text; empty: the system's clock.
    std::shared_ptr<platform::Clock> clock;
  };

  SettingsView(AppModel& model, Environment environment, QWidget* parent = nullptr);
  // The window of the running application: the model's updater, and `openWindow` and
  // `activate` into the application's other windows.
  using OpenWindow =
      std::function<void(const std::string& scene, const std::optional<std::string>& value)>;
  static SettingsView* make(AppModel& model, OpenWindow openWindow, std::function<void()> activate);

  static constexpr int fixedWidth = 520;

  int tabCount() const;
  QAbstractButton* tabButton(int index) const;
  // As a click on the tab's button.
  void selectTab(int index);
  const SettingsWindowModel& windowModel() const { return window_; }
  // The page of a tab by its id.
  QWidget* page(const std::string& id) const;
  GeneralSettingsView* general() const { return general_; }
  DrivesSettingsView* drives() const { return drives_; }
  SyncSettingsView* sync() const { return sync_; }
  TransferSettingsView* transfers() const { return transfers_; }
  AdvancedSettingsView* advanced() const { return advanced_; }

 protected:
  void showEvent(QShowEvent*) override;
  void changeEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void chooseTab(int index);
  void showTab(int index);
  void tintTabSymbols();
  // The window is as tall as the selected tab needs, also when a row comes or goes.
  void fitWindow();

  SettingsWindowModel window_;
  std::vector<QToolButton*> tabs_;
  std::vector<QWidget*> pages_;
  QWidget* pageHolder_ = nullptr;
  QScrollArea* pageScroll_ = nullptr;
  GeneralSettingsView* general_ = nullptr;
  DrivesSettingsView* drives_ = nullptr;
  SyncSettingsView* sync_ = nullptr;
  TransferSettingsView* transfers_ = nullptr;
  AdvancedSettingsView* advanced_ = nullptr;
};

}  // namespace tarnwick
