#include "App/Settings/UsageService.h"

#include <mutex>

#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/UserDefaults.h"

namespace tarnwick {

namespace {

std::mutex& clientMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<UsageStatisticsClient>& clientSlot() {
  static std::shared_ptr<UsageStatisticsClient> client = std::make_shared<UsageStatisticsClient>();
  return client;
}

bool storedFlag(const char* key, bool fallback) {
  auto value = platform::UserDefaults::standard()->object(key);
  if (!value || !value->is_boolean()) return fallback;
  return value->get<bool>();
}

}  // namespace

std::shared_ptr<UsageStatisticsClient> UsageStatisticsClient::shared() {
  std::lock_guard lock(clientMutex());
  return clientSlot();
}

void UsageStatisticsClient::setShared(std::shared_ptr<UsageStatisticsClient> client) {
  std::lock_guard lock(clientMutex());
  clientSlot() = std::move(client);
}

bool usageServiceConfigured() {
  static const bool configured =
      platform::Bundle::main()->pathForResource(usageServiceConfigurationName, "plist").has_value();
  return configured;
}

void applyUsageConsent(bool reset) {
  if (!usageServiceConfigured()) return;
  auto client = UsageStatisticsClient::shared();
  bool crashReports = storedFlag("sendCrashReports", true);
  bool usage = storedFlag("shareUsage", false);
  client->setCrashReportsEnabled(crashReports);
  client->setUsageStatisticsEnabled(usage);
  if (reset) {
    if (!crashReports) client->discardUnsentCrashReports();
    if (!usage) client->clearUsageData();
  }
}

void startUsageService() {
  if (!usageServiceConfigured()) return;
  UsageStatisticsClient::shared()->start();
  applyUsageConsent(false);
}

}  // namespace tarnwick
