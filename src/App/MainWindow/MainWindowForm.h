#pragma once

#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

namespace tarnwick {

// A section of a grouped form as the detail pane shows it: an optional header above a rounded
// box of rows, and an optional footer below it in the secondary style.
class FormSection : public QWidget {
 public:
  explicit FormSection(const QString& header = {}, QWidget* parent = nullptr);

  void addRow(QWidget* row);
  void setFooter(const QString& text);
  QLabel* header() const { return header_; }
  QLabel* footer() const { return footer_; }
  QWidget* box() const { return box_; }

  // A row with a title on the leading side and its value on the trailing side.
  static QWidget* labelledRow(const QString& title, QWidget* value);

 private:
  QLabel* header_ = nullptr;
  QLabel* footer_ = nullptr;
  QWidget* box_ = nullptr;
  QVBoxLayout* rows_ = nullptr;
};

}  // namespace tarnwick
