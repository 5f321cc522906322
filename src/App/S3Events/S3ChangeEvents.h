#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "App/S3Events/AWSClient.h"
#include "Platform/FileProvider/FileProviderService.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Date.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/Task.h"
#include "Platform/Foundation/URLSession.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Shared/Connection.h"

namespace tarnwick {

class ItemIndex;
class RcloneDaemon;

// Keeps the drives of mounted Amazon S3 connections current with changes made elsewhere: for
// each such connection it builds, in the user's AWS account, an EventBridge rule and an SQS
// queue per bucket region, long-polls the queues, marks the folders of changed objects in the
// connection's item index and signals the drive; and it removes those resources again when a
// connection no longer takes part.
//
// The application owns one instance and calls update() from its 3-second loop on the main
// thread; update never blocks. Watching, set-up, receiving and clean-up run on threads of their
// own and use only what they are handed (the connection, the engine, the services), never the
// listener, so they may outlive a call into it; the listener's destructor cancels and joins
// them.
class S3ChangeEvents {
 public:
  // One region's queue of one connection.
  struct Queue {
    std::string region;
    std::string url;
    bool operator==(const Queue&) const = default;
  };

  // What the listener needs of the application around it.
  struct Services {
    // The application's own defaults: the region lists and this computer's device identifier.
    std::shared_ptr<platform::UserDefaults> defaults;
    // The defaults both programs read: the "s3.events" switch and the alive stamps.
    std::shared_ptr<platform::UserDefaults> sharedDefaults;
    // The "s3.events" switch, read at every update.
    std::function<bool()> eventsEnabled;
    // The registry of drives whose working sets are signalled.
    std::shared_ptr<platform::FileProviderService> fileProvider;
    // Back-off pauses and alive stamps; AWS request times.
    std::shared_ptr<platform::Clock> clock;
    // The URL loader of the AWS requests; the shared one when empty.
    std::shared_ptr<platform::URLSession> session;
    // The process's stores, registry and clock.
    static Services standard();
  };

  // The paths of one received event.
  using RootComponents = std::vector<std::string>;

  explicit S3ChangeEvents(Services services = Services::standard());
  ~S3ChangeEvents();
  S3ChangeEvents(const S3ChangeEvents&) = delete;
  S3ChangeEvents& operator=(const S3ChangeEvents&) = delete;

  // Brings the watch tasks in line with `connections` (the application's list, in its order):
  // starts one for every mounted "s3" connection while the switch is on, cancels the others
  // (their alive stamp becomes 0), and starts the clean-up of connections that are not
  // watched but still have resources in AWS, at most once per 600 s each. Sends nothing and
  // never waits; never throws.
  void update(const std::vector<Connection>& connections, RcloneDaemon& daemon);

  // Cancels the connection's watch task and removes its AWS resources; returns when that is
  // done, true when nothing of them is left. Blocks: call it from a worker, before the
  // connection's engine remote goes, because the clean-up reads the AWS keys from there.
  // What could not be removed is tried again every 600 s for as long as the listener lives,
  // with the keys read now (kept in memory only), so the remote may go at once.
  bool stop(const Connection& connection, RcloneDaemon& daemon, std::stop_token stop = {});

  // The connection ids that have a watch task.
  std::vector<std::string> watchedIDs() const;

  // ---- The parts, each usable on its own (they keep no reference to a listener).

  static const platform::Logger& logger();
  // An error's text form for the log ("code: message" for AWS errors).
  static std::string errorText(const std::exception& error);

  // The AWS keys of a plain Amazon S3 remote that keeps them; nothing for any other remote.
  // Throws the engine's errors.
  static std::optional<AWSClient> awsClient(const Connection& connection, RcloneDaemon& daemon,
                                            const Services& services, std::stop_token stop = {});
  // A client for the keys in a remote's configuration ("config/get"), or nothing.
  static std::optional<AWSClient> awsClient(const JSON& configuration);

  static std::vector<std::string> storedRegions(const Connection& connection,
                                                const platform::UserDefaults& defaults);
  static void saveRegions(const std::vector<std::string>& regions, const Connection& connection,
                          platform::UserDefaults& defaults);
  // Eight lower-case hexadecimal digits naming this computer's AWS resources, made once.
  static std::string deviceID(platform::UserDefaults& defaults);
  // "tarnwick-<device>-<connection id>": the queue and the rule in every region.
  static std::string resourceName(const Connection& connection, platform::UserDefaults& defaults);

  struct Buckets {
    std::vector<std::string> names;
    std::string keyPrefix;  // without a trailing "/"; empty for whole buckets
    bool operator==(const Buckets&) const = default;
  };
  // The bucket of a root path with its key prefix, or every bucket of the account for an
  // empty root. Throws the listing's errors.
  static Buckets bucketsToWatch(const Connection& connection, const AWSClient& client,
                                std::stop_token stop = {});
  static JSON eventPattern(const std::vector<std::string>& buckets, const std::string& keyPrefix);

  // Switches the buckets to EventBridge and builds queue, rule, policy and target in every
  // region of them; returns the queues in ascending order of region. Throws the first failure
  // of a region's resources, or AWSError "NoBucket" when no bucket could be used.
  static std::vector<Queue> setUp(const Connection& connection, const AWSClient& client,
                                  const Services& services, std::stop_token stop = {});
  enum class CleanUpResult {
    finished,       // nothing is left stored (also when nothing was)
    incomplete,     // some regions stay stored for a later attempt
    noCredentials,  // the engine gave no usable keys; the regions stay stored
  };
  // Removes rule and queue in every stored region; regions whose removal failed stay stored.
  // Never throws.
  static CleanUpResult cleanUp(const Connection& connection, RcloneDaemon& daemon,
                               const Services& services, std::stop_token stop = {});
  // The same with keys at hand.
  static CleanUpResult cleanUp(const Connection& connection, const AWSClient& client,
                               const Services& services, std::stop_token stop = {});

  // Polls one queue until `stop` is requested (then returns) or a poll or a deletion fails
  // (then throws). Stamps the alive time after every poll.
  static void receive(const Connection& connection, const AWSClient& client, const Queue& queue,
                      const Services& services, std::stop_token stop = {});
  // Marks the folders of the messages in the index in one transaction and signals the
  // drive's working set. False when the marks could not be written (nothing is signalled
  // then, and the messages must stay in the queue).
  static bool applyChanges(const std::vector<AWSClient::Message>& messages,
                           const RootComponents& root, ItemIndex& index,
                           const platform::FileProviderDomain& domain, const Services& services);
  static std::vector<std::string> changedPaths(std::string_view body, const RootComponents& root);
  static std::optional<std::string> drivePath(std::string_view key, std::string_view bucket,
                                              const RootComponents& root);
  static RootComponents rootComponents(std::string_view rootPath);

  // The body of a watch task: credentials, set-up, receiving, and the back-off after each
  // failure, until `stop` is requested.
  struct Shared;
  static void watch(const Connection& connection, const std::shared_ptr<RcloneDaemon>& daemon,
                    Shared& shared, std::stop_token stop);

  // Held while a receive loop stamps its alive time and while update stops a watch and
  // writes 0, so a loop that is being stopped cannot stamp over that 0.
  static std::mutex& aliveLock();

  static constexpr double leftOverInterval = 600;
  static constexpr double firstBackoff = 30;
  static constexpr double longestBackoff = 1800;

 private:
  void startCleanUp(const Connection& connection, RcloneDaemon& daemon,
                    std::optional<AWSClient> keptKeys);
  void retire(std::unique_ptr<platform::Task<void>> task);

  std::shared_ptr<Shared> shared_;
  mutable std::mutex mutex_;
  std::map<std::string, std::unique_ptr<platform::Task<void>>> watchers_;
  std::map<std::string, platform::Date> clearingUp_;
  // Connections stopped for deletion: an update that still lists one must not watch it again
  // (a new set-up would rebuild what the clean-up removed, and nothing would remove it once
  // the connection has left the list). Forgotten when an update no longer lists it.
  std::set<std::string> stopped_;
  // Cancelled watch tasks and clean-ups, joined once they have ended.
  std::vector<std::unique_ptr<platform::Task<void>>> retired_;
};

// State the tasks of one listener share: the services, and what keeps a set-up and a
// clean-up of the same connection apart.
struct S3ChangeEvents::Shared {
  explicit Shared(Services services) : services(std::move(services)) {}

  Services services;

  // Holds a connection for its set-up or clean-up; waits while another holds it. Throws
  // CancellationError when `stop` is requested during the wait.
  class Hold {
   public:
    Hold(Shared& shared, std::string id, std::stop_token stop);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    Shared& shared_;
    std::string id_;
  };

  // Deleted connections whose clean-up is still to finish, with the keys it needs.
  struct Unfinished {
    Connection connection;
    AWSClient client;
  };
  std::map<std::string, Unfinished> unfinished() const;
  void setUnfinished(const Connection& connection, std::optional<AWSClient> client);

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any released_;
  std::set<std::string> busy_;
  std::map<std::string, Unfinished> unfinished_;
};

}  // namespace tarnwick
