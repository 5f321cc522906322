// Deciding whether a connection can have change events, and building and removing the rule,
// queue, policy and target of each of its bucket regions.
#include <algorithm>
#include <cctype>

#include "App/S3Events/S3ChangeEvents.h"
#include "Platform/Foundation/UUID.h"
#include "Shared/RcloneDaemon.h"

namespace tarnwick {

using namespace platform;

namespace {

constexpr double configTimeout = 60;

// The clean-up learns from this list alone where a connection has resources, so entries under a
// changed key would be missed.
std::string regionsKey(const Connection& connection) {
  return "s3.events.regions." + connection.id;
}

// Only an answer that the queue does not exist lets a clean-up forget a region; any other
// failure may have left the queue in place.
bool isMissingQueue(const AWSError& error) {
  // The second form covers codes with a service prefix, such as
  // AWS.SimpleQueueService.NonExistentQueue.
  return error.code() == "QueueDoesNotExist" || error.code().ends_with("NonExistentQueue");
}

}  // namespace

std::optional<AWSClient> S3ChangeEvents::awsClient(const JSON& configuration) {
  if (stringMember(configuration, "type") != "s3") return std::nullopt;
  // S3-compatible stores and remotes pointed elsewhere have no EventBridge of AWS behind them.
  if (stringMember(configuration, "provider").value_or("AWS") != "AWS") return std::nullopt;
  if (!stringMember(configuration, "endpoint").value_or("").empty()) return std::nullopt;
  auto accessKey = stringMember(configuration, "access_key_id");
  auto secretKey = stringMember(configuration, "secret_access_key");
  // A remote that takes its keys from the environment or a profile has none stored here and gets
  // no events.
  if (!accessKey || accessKey->empty() || !secretKey || secretKey->empty()) return std::nullopt;
  AWSClient client;
  client.accessKey = *accessKey;
  client.secretKey = *secretKey;
  if (auto token = stringMember(configuration, "session_token"); token && !token->empty())
    client.sessionToken = *token;
  return client;
}

std::optional<AWSClient> S3ChangeEvents::awsClient(const Connection& connection,
                                                   RcloneDaemon& daemon, const Services& services,
                                                   std::stop_token stop) {
  auto configuration =
      daemon.call("config/get", JSON{{"name", connection.id}}, configTimeout, stop);
  auto client = awsClient(configuration);
  if (client) {
    client->session = services.session;
    client->clock = services.clock;
  }
  return client;
}

std::vector<std::string> S3ChangeEvents::storedRegions(const Connection& connection,
                                                       const UserDefaults& defaults) {
  return defaults.stringArray(regionsKey(connection)).value_or(std::vector<std::string>{});
}

void S3ChangeEvents::saveRegions(const std::vector<std::string>& regions,
                                 const Connection& connection, UserDefaults& defaults) {
  if (regions.empty())
    defaults.remove(regionsKey(connection));
  else
    defaults.set(regionsKey(connection), JSON(regions));
}

std::string S3ChangeEvents::deviceID(UserDefaults& defaults) {
  static constexpr const char* key = "s3.events.device";
  // Made under a lock, so two connections set up at once cannot make two identifiers.
  static std::mutex making;
  std::lock_guard lock(making);
  // The value must stay the same once stored: resourceName is built from it, and a new one would
  // hide existing queues and rules from cleanUp.
  if (auto stored = defaults.string(key)) return *stored;
  std::string id;
  // A UUID beginning 3F2A91C0-77B4 gives 3f2a91c0: hyphens are skipped and the loop ends at eight
  // digits.
  for (char c : makeUUID()) {
    if (c == '-') continue;
    id.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (id.size() == 8) break;
  }
  defaults.set(key, id);
  return id;
}

std::string S3ChangeEvents::resourceName(const Connection& connection, UserDefaults& defaults) {
  return "tarnwick-" + deviceID(defaults) + "-" + connection.id;
}

S3ChangeEvents::Buckets S3ChangeEvents::bucketsToWatch(const Connection& connection,
                                                       const AWSClient& client,
                                                       std::stop_token stop) {
  // Pieces photos, 2024 and raw give bucket photos and prefix 2024/raw; photos alone gives an
  // empty prefix. With no pieces the account's buckets are listed, which takes a request and can
  // throw.
  auto pieces = rootComponents(connection.rootPath);
  if (pieces.empty()) return {client.listBuckets(stop), ""};
  std::string prefix;
  for (size_t i = 1; i < pieces.size(); ++i) prefix += (i > 1 ? "/" : "") + pieces[i];
  return {{pieces.front()}, prefix};
}

JSON S3ChangeEvents::eventPattern(const std::vector<std::string>& buckets,
                                  const std::string& keyPrefix) {
  JSON detail{{"bucket", {{"name", buckets}}}};
  // The added slash keeps the match to whole folder names: 2024/raw/ matches 2024/raw/a.jpg but
  // not 2024/rawest/a.jpg. Without a prefix the object condition is left out and every key in the
  // buckets matches.
  if (!keyPrefix.empty())
    detail["object"] = {{"key", JSON::array({{{"prefix", keyPrefix + "/"}}})}};
  return JSON{{"source", JSON::array({"aws.s3"})},
              {"detail-type", JSON::array({"Object Created", "Object Deleted"})},
              {"detail", detail}};
}

// Works in two passes. A bucket that fails in the first is left out and the rest go on; a failure
// in the second ends the whole set-up, and watch repeats it after a pause. Call it under a Hold,
// as it extends the list that cleanUp rewrites.
std::vector<S3ChangeEvents::Queue> S3ChangeEvents::setUp(const Connection& connection,
                                                         const AWSClient& client,
                                                         const Services& services,
                                                         std::stop_token stop) {
  auto watched = bucketsToWatch(connection, client, stop);
  // Ordered by region name, the order in which the regions are built and returned.
  std::map<std::string, std::vector<std::string>> byRegion;
  size_t bucketCount = 0;
  for (const auto& bucket : watched.names) {
    try {
      auto region = client.bucketRegion(bucket, stop);
      client.enableEventBridge(bucket, region, stop);
      // Reached only once the bucket is switched to EventBridge, so a rule never names one that
      // failed, and a region without a usable bucket gets no queue.
      byRegion[region].push_back(bucket);
      ++bucketCount;
    } catch (const CancellationError&) {
      // Passed on, or a cancelled set-up could log the remaining buckets as left out and end as
      // NoBucket.
      throw;
    } catch (const std::exception& error) {
      logger().notice(connection.id + ": bucket <private> left out: " + errorText(error));
    }
  }
  // Also guarantees at least one queue: with none, receiveAll would return at once and watch would
  // repeat set-up without a pause.
  if (byRegion.empty()) throw AWSError("NoBucket", "No bucket could send changes");

  auto& defaults = *services.defaults;
  std::string name = resourceName(connection, defaults);
  std::vector<Queue> queues;
  for (const auto& [region, buckets] : byRegion) {
    // Recorded before anything is made there, so a set-up that stops half way still leaves
    // the clean-up a note of every region it may have touched.
    auto stored = storedRegions(connection, defaults);
    if (std::find(stored.begin(), stored.end(), region) == stored.end()) {
      stored.push_back(region);
      saveRegions(stored, connection, defaults);
    }
    // The order follows the data: the queue's URL yields its ARN, and the policy needs the ARNs of
    // both rule and queue. The target comes last, so events are routed only once the policy is in
    // place. watch repeats set-up after failures, so these calls also meet resources from an
    // earlier round.
    auto url = client.ensureQueue(name, region, stop);
    auto queueARN = client.queueARN(url, region, stop);
    auto ruleARN = client.putRule(name, eventPattern(buckets, watched.keyPrefix), region, stop);
    client.setQueuePolicy(ruleARN, url, queueARN, region, stop);
    client.putTarget(name, queueARN, region, stop);
    queues.push_back({region, url});
  }
  logger().notice(connection.id + ": changes from AWS on for " + std::to_string(bucketCount) +
                  " buckets");
  return queues;
}

S3ChangeEvents::CleanUpResult S3ChangeEvents::cleanUp(const Connection& connection,
                                                      RcloneDaemon& daemon,
                                                      const Services& services,
                                                      std::stop_token stop) {
  auto& defaults = *services.defaults;
  auto regions = storedRegions(connection, defaults);
  if (regions.empty()) return CleanUpResult::finished;
  std::optional<AWSClient> client;
  try {
    client = awsClient(connection, daemon, services, stop);
  } catch (const std::exception&) {
    return CleanUpResult::incomplete;
  }
  if (!client) return CleanUpResult::noCredentials;
  return cleanUp(connection, *client, services, stop);
}

S3ChangeEvents::CleanUpResult S3ChangeEvents::cleanUp(const Connection& connection,
                                                      const AWSClient& client,
                                                      const Services& services,
                                                      std::stop_token stop) {
  auto& defaults = *services.defaults;
  auto regions = storedRegions(connection, defaults);
  if (regions.empty()) return CleanUpResult::finished;
  std::string name = resourceName(connection, defaults);
  std::vector<std::string> kept;
  auto couldNot = [&](const std::string& region, const std::exception& error) {
    kept.push_back(region);
    logger().notice(connection.id + ": couldn't remove the rule in " + region + ": " +
                    errorText(error));
  };
  for (size_t i = 0; i < regions.size(); ++i) {
    const auto& region = regions[i];
    if (stop.stop_requested()) {
      // With three regions and a stop seen at i = 1, the second and third are kept and only the
      // first can be forgotten. A region whose own request was cancelled went through couldNot and
      // is not added twice, since i has moved on.
      kept.insert(kept.end(), regions.begin() + static_cast<long>(i), regions.end());
      break;
    }
    try {
      // The rule goes first. If that fails, the queue is not touched and the region is kept for
      // the next attempt.
      client.removeRule(name, region, stop);
    } catch (const std::exception& error) {
      couldNot(region, error);
      continue;
    }
    std::string url;
    try {
      // Only region names are stored, so the URL is looked up by name. An answer that there is no
      // such queue means the region is finished.
      url = client.queueURL(name, region, stop);
    } catch (const AWSError& error) {
      if (!isMissingQueue(error)) couldNot(region, error);
      continue;
    } catch (const std::exception& error) {
      couldNot(region, error);
      continue;
    }
    try {
      // NoQueue is not among the codes isMissingQueue accepts, so an empty URL keeps the region
      // stored instead of passing for a deleted queue.
      if (url.empty()) throw AWSError("NoQueue", "SQS returned no queue");
      client.deleteQueue(url, region, stop);
    } catch (const AWSError& error) {
      // A queue that vanished between lookup and deletion counts as removed.
      if (!isMissingQueue(error)) couldNot(region, error);
    } catch (const std::exception& error) {
      couldNot(region, error);
    }
  }
  // Replaces the whole list once, after the loop. A process that ends midway leaves every region
  // on record to be tried again. A region added meanwhile by a set-up would be lost, so the caller
  // must hold the connection.
  saveRegions(kept, connection, defaults);
  return kept.empty() ? CleanUpResult::finished : CleanUpResult::incomplete;
}

}  // namespace tarnwick
