#pragma once

#include <memory>

namespace tarnwick {

// The usage-statistics and crash-report client. No such service is configured for this
// program, so the standard client is inert: it keeps the switches and sends nothing.
class UsageStatisticsClient {
 public:
  virtual ~UsageStatisticsClient() = default;
  virtual void start() {}
  virtual void setCrashReportsEnabled(bool) {}
  virtual void setUsageStatisticsEnabled(bool) {}
  virtual void discardUnsentCrashReports() {}
  virtual void clearUsageData() {}

  static std::shared_ptr<UsageStatisticsClient> shared();
  static void setShared(std::shared_ptr<UsageStatisticsClient> client);
};

// Name of the service's configuration file among the program's resources
// ("<name>.plist").
inline constexpr const char* usageServiceConfigurationName = "UsageService";

// Whether the configuration file is among the resources; asked once per process.
bool usageServiceConfigured();

// Switches the client's two collections by the stored consent ("sendCrashReports", on when
// absent; "shareUsage", off when absent). With `reset`, also throws away what a switched-off
// collection still holds. Nothing happens without a configured service.
void applyUsageConsent(bool reset);

// At launch, before anything else: starts the client and then applies the stored consent, or
// does neither when no service is configured.
void startUsageService();

}  // namespace tarnwick
