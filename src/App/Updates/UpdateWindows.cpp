#include "App/Updates/UpdateWindows.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include "App/Widgets/BuildingBlockWidgets.h"
#include "App/Widgets/Symbols.h"
#include "Shared/Localization.h"

namespace tarnwick {

QMessageBox* UpdateWindows::makeWindow(const QString& heading, const QString& detail) {
  if (window_) window_->close();
  auto* box = new QMessageBox();
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setObjectName("UpdateWindow");
  box->setWindowTitle(qtext(localized("Software Update")));
  box->setIconPixmap(applicationIcon().pixmap(64, 64));
  box->setText(heading);
  box->setInformativeText(detail);
  box->setWindowModality(Qt::NonModal);
  // Room for a sentence on a line; the box otherwise wraps at its narrowest. Set on the
  // labels themselves: a style sheet would keep them in the colours of the palette they were
  // made under when the desktop turns dark or light.
  for (auto* label : box->findChildren<QLabel*>())
    if (label->objectName() == "qt_msgbox_label" ||
        label->objectName() == "qt_msgbox_informativelabel")
      label->setMinimumWidth(300);
  window_ = box;
  return box;
}

void UpdateWindows::showUpdateFound(const UpdateItem& item,
                                    std::function<void(UpdateChoice)> reply) {
  auto* box = makeWindow(qtext(localized("Tarnwick %@ is available", item.displayVersion)),
                         qtext(localized("Open the download page to get the new version.")));
  auto* open = box->addButton(qtext(localized("Open Download Page")), QMessageBox::AcceptRole);
  box->addButton(qtext(localized("Later")), QMessageBox::RejectRole);
  box->setDefaultButton(open);
  auto replied = std::make_shared<bool>(false);
  auto answer = [reply, replied](UpdateChoice choice) {
    if (*replied) return;
    *replied = true;
    reply(choice);
  };
  QObject::connect(box, &QMessageBox::buttonClicked, box,
                   [box, open, answer](QAbstractButton* button) {
                     answer(button == open ? UpdateChoice::openPage : UpdateChoice::later);
                   });
  // Closing the window any other way is "later".
  QObject::connect(box, &QObject::destroyed, [answer] { answer(UpdateChoice::later); });
  box->show();
  box->raise();
  box->activateWindow();
}

void UpdateWindows::showUpToDate(const std::string& currentDisplayVersion) {
  auto* box = makeWindow(
      qtext(localized("You're up to date!")),
      qtext(localized("Tarnwick %@ is the newest version available.", currentDisplayVersion)));
  box->addButton(QMessageBox::Ok);
  box->show();
  box->raise();
}

void UpdateWindows::showError(const std::string& message) {
  auto* box = makeWindow(qtext(localized("Tarnwick couldn't check for updates.")), qtext(message));
  box->setIcon(QMessageBox::Warning);
  box->addButton(QMessageBox::Ok);
  box->show();
  box->raise();
}

}  // namespace tarnwick
