#pragma once

#include <QLineEdit>
#include <QWidget>
#include <map>
#include <memory>
#include <string>

#include "App/MainWindow/PublicAddressModel.h"

class QLabel;

namespace tarnwick {

class FormSection;
class ActivitySpinner;

// One bucket's row: the bucket's name and the field for its public base address.
class PublicAddressField : public QWidget {
 public:
  PublicAddressField(AppModel& model, Connection connection, std::string bucket,
                     QWidget* parent = nullptr);
  ~PublicAddressField() override;

  PublicAddressFieldModel& viewModel() { return viewModel_; }
  QLineEdit* field() const { return field_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void refresh();

  PublicAddressFieldModel viewModel_;
  Observers::Token token_ = 0;
  QLineEdit* field_ = nullptr;
};

// The "Public address" section of the detail pane.
class PublicAddressSection : public QWidget {
 public:
  PublicAddressSection(AppModel& model, Connection connection, QWidget* parent = nullptr);
  ~PublicAddressSection() override;

  PublicAddressSectionModel& viewModel() { return viewModel_; }
  void setConnection(Connection connection);
  // The fields in list order, for the pane's tab order.
  std::vector<PublicAddressField*> fields() const;
  // Told when the fields were made anew.
  std::function<void()> fieldsChanged;

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void refresh();

  AppModel& model_;
  PublicAddressSectionModel viewModel_;
  Observers::Token token_ = 0;
  FormSection* section_ = nullptr;
  ActivitySpinner* spinner_ = nullptr;
  QLabel* noBuckets_ = nullptr;
  std::map<std::string, PublicAddressField*> fields_;
  std::vector<std::string> order_;
};

}  // namespace tarnwick
