#pragma once

#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include "App/MainWindow/ConnectionDetailModel.h"

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QStackedWidget;

namespace tarnwick {

class ConnectionIcon;
class FormSection;
class PublicAddressSection;
class StatusDot;

// The right-hand pane of the main window for the selected connection.
class ConnectionDetailView : public QWidget {
 public:
  ConnectionDetailView(AppModel& model, Connection connection, WindowActions actions,
                       QWidget* parent = nullptr);
  ~ConnectionDetailView() override;

  ConnectionDetailModel& viewModel() { return viewModel_; }
  // The same connection, changed (renamed, connected): the pane stays and shows it.
  void setConnection(Connection connection);

  QLineEdit* nameField() const { return nameField_; }
  QPushButton* primaryButton() const { return primary_; }
  QPushButton* disconnectButton() const { return disconnect_; }
  QPushButton* noticeButton() const { return noticeButton_; }
  QWidget* noticeSection() const { return noticeSection_; }
  QLabel* noticeTitle() const { return noticeTitle_; }
  QLabel* statusLabel() const { return status_; }
  // The storage row's text as shown; empty while the spinner turns.
  QString storageText() const;
  QProgressBar* storageBar() const { return storageBar_; }
  QStackedWidget* storage() const { return storage_; }
  PublicAddressSection* publicAddresses() const { return publicAddresses_; }
  QMessageBox* removalQuestion() const { return question_; }
  // The text a details row shows, by its title ("Service", "Folder or bucket", "Added").
  QString detailText(const QString& title) const;

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void refresh();
  void refreshIcons();
  void orderTabs();
  void showRemovalQuestion();

  ConnectionDetailModel viewModel_;
  Observers::Token token_ = 0;
  bool onScreen_ = false;

  ConnectionIcon* icon_ = nullptr;
  QWidget* iconHolder_ = nullptr;
  QLineEdit* nameField_ = nullptr;
  StatusDot* dot_ = nullptr;
  QLabel* status_ = nullptr;
  QPushButton* disconnect_ = nullptr;
  QPushButton* primary_ = nullptr;

  QWidget* noticeSection_ = nullptr;
  QLabel* noticeIcon_ = nullptr;
  QLabel* noticeTitle_ = nullptr;
  QLabel* noticeText_ = nullptr;
  QPushButton* noticeButton_ = nullptr;

  QLabel* service_ = nullptr;
  QLabel* folder_ = nullptr;
  QLabel* added_ = nullptr;
  QStackedWidget* storage_ = nullptr;
  QLabel* notReported_ = nullptr;
  QLabel* usedText_ = nullptr;
  QLabel* storageText_ = nullptr;
  QProgressBar* storageBar_ = nullptr;

  PublicAddressSection* publicAddresses_ = nullptr;
  QPushButton* refresh_ = nullptr;
  QPushButton* remove_ = nullptr;
  QPointer<QMessageBox> question_;
  std::string presetID_;
  bool hadPreset_ = false;
};

}  // namespace tarnwick
