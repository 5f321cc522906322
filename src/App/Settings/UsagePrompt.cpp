#include "App/Settings/UsagePrompt.h"

#include <QMessageBox>
#include <QPushButton>

#include "App/Settings/UsageService.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Shared/Localization.h"

namespace tarnwick {

namespace {
const QString promptName = QStringLiteral("UsagePrompt");
}  // namespace

UsagePrompt::UsagePrompt(bool enabled, std::shared_ptr<platform::UserDefaults> defaults)
    : UsagePrompt(enabled, usageServiceConfigured(), std::move(defaults)) {}

UsagePrompt::UsagePrompt(bool enabled, bool configured,
                         std::shared_ptr<platform::UserDefaults> defaults)
    : enabled_(enabled),
      configured_(configured),
      defaults_(defaults ? std::move(defaults) : platform::UserDefaults::standard()) {}

bool UsagePrompt::presented() const {
  if (!enabled_ || !configured_) return false;
  auto asked = defaults_->object("askedToShareUsage");
  return !(asked && asked->is_boolean() && asked->get<bool>());
}

std::string UsagePrompt::title() const {
  return localized("Share usage statistics?");
}

std::string UsagePrompt::message() const {
  return localized(
             "Tells us roughly where Tarnwick is used, such as the country and city, and which "
             "version people run. It goes to Google Analytics and never includes your files, "
             "file names, passwords or connection details.") +
         " " + localized("You can change this in Settings.");
}

std::string UsagePrompt::allowTitle() const {
  return localized("Allow");
}

std::string UsagePrompt::denyTitle() const {
  return localized("Don't Allow");
}

void UsagePrompt::answer(bool allow) {
  defaults_->set("shareUsage", allow);
  defaults_->set("askedToShareUsage", true);
  applyUsageConsent(false);
}

bool UsagePrompt::presentOver(QWidget* window) {
  if (!window || !presented()) return false;
  // A window shown again (restored, say) while its question is still up gets no second one.
  for (auto* open : window->findChildren<QMessageBox*>(promptName, Qt::FindDirectChildrenOnly))
    if (open->isVisible()) return false;
  auto* alert = new QMessageBox(window);
  alert->setObjectName(promptName);
  alert->setAttribute(Qt::WA_DeleteOnClose);
  alert->setWindowModality(Qt::WindowModal);
  alert->setIcon(QMessageBox::Question);
  alert->setText(QString::fromStdString(title()));
  alert->setInformativeText(QString::fromStdString(message()));
  auto* allow = alert->addButton(QString::fromStdString(allowTitle()), QMessageBox::AcceptRole);
  auto* deny = alert->addButton(QString::fromStdString(denyTitle()), QMessageBox::RejectRole);
  alert->setDefaultButton(allow);
  alert->setEscapeButton(deny);
  auto prompt = *this;
  // Closing the alert otherwise answers nothing: it comes up again next time.
  QObject::connect(allow, &QPushButton::clicked, alert,
                   [prompt]() mutable { prompt.answer(true); });
  QObject::connect(deny, &QPushButton::clicked, alert,
                   [prompt]() mutable { prompt.answer(false); });
  alert->open();
  return true;
}

}  // namespace tarnwick
