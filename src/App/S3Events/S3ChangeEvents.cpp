/*
 * Runs one background watch per mounted S3 connection and clears the AWS resources of connections
 * without one. update compares the application's list with watchers_, retires what is no longer
 * wanted, starts clean-ups for regions still on record, then starts new watches. A watch reads the
 * keys, sets up the queues and receives until something fails, then pauses and begins again.
 * mutex_ guards the listener's own containers and is not held across network calls; the tasks
 * reach only Shared, which they co-own.
 */
#include "App/S3Events/S3ChangeEvents.h"

#include <algorithm>

#include "Shared/RcloneDaemon.h"
#include "Shared/SharedContainer.h"

namespace tarnwick {

using namespace platform;

namespace {

std::string aliveKey(const std::string& connectionID) {
  return "s3.events.alive." + connectionID;
}

// Runs one receive loop per queue side by side until all have ended. The first failure
// cancels the others: a region whose queue broke must not stay dead while another region
// keeps the alive stamp fresh, so the whole attempt ends and is made again. Rethrows that
// first failure; returns normally when the loops ended because `stop` was requested.
void receiveAll(const Connection& connection, const AWSClient& client,
                const std::vector<S3ChangeEvents::Queue>& queues,
                const S3ChangeEvents::Services& services, std::stop_token stop) {
  // A stop_token can only be read, so the loops get a source of their own that a failing sibling
  // can trip. The callback passes an outer stop on, at once if it was already requested.
  std::stop_source group;
  std::stop_callback forward(stop, [&group] { group.request_stop(); });
  std::mutex mutex;
  std::exception_ptr first;
  {
    std::vector<std::unique_ptr<Task<void>>> loops;
    // Only the queue is copied. The other captures are references into this frame, which works
    // because every loop has ended before the function returns.
    for (const auto& queue : queues)
      loops.push_back(std::make_unique<Task<void>>([&, queue](std::stop_token) {
        try {
          S3ChangeEvents::receive(connection, client, queue, services, group.get_token());
        } catch (...) {
          {
            // Stored before the group is stopped, so a cancellation error that the stop provokes
            // in another loop cannot take the place of the real cause.
            std::lock_guard lock(mutex);
            if (!first) first = std::current_exception();
          }
          group.request_stop();
        }
      }));
    for (auto& loop : loops) loop->value();
  }
  if (first) std::rethrow_exception(first);
}

}  // namespace

// ---- Services and shared state

S3ChangeEvents::Services S3ChangeEvents::Services::standard() {
  Services services;
  services.defaults = UserDefaults::standard();
  // The suite lives as long as the process; the pointer only lends it.
  services.sharedDefaults =
      std::shared_ptr<UserDefaults>(std::shared_ptr<void>(), &tarnwick::sharedDefaults());
  services.eventsEnabled = [] { return s3EventsEnabled(); };
  services.clock = Clock::system();
  return services;
}

// A second Hold on the same id in one thread would wait for itself, so code running under a Hold,
// such as cleanUp, must not take another.
S3ChangeEvents::Shared::Hold::Hold(Shared& shared, std::string id, std::stop_token stop)
    : shared_(shared), id_(std::move(id)) {
  std::unique_lock lock(shared_.mutex_);
  // The wait yields false only if a stop is requested while the id is still busy; a free id is
  // taken even after a stop. Throwing here skips the destructor, so the other holder's entry
  // stays.
  if (!shared_.released_.wait(lock, stop, [&] { return !shared_.busy_.contains(id_); }))
    throw CancellationError();
  shared_.busy_.insert(id_);
}

S3ChangeEvents::Shared::Hold::~Hold() {
  {
    std::lock_guard lock(shared_.mutex_);
    shared_.busy_.erase(id_);
  }
  // Waiters may want different ids. Waking just one could pick a waiter whose id is still busy and
  // leave the right one asleep.
  shared_.released_.notify_all();
}

// Returns a copy, so update can drop entries through setUnfinished while it walks the result.
std::map<std::string, S3ChangeEvents::Shared::Unfinished> S3ChangeEvents::Shared::unfinished()
    const {
  std::lock_guard lock(mutex_);
  return unfinished_;
}

void S3ChangeEvents::Shared::setUnfinished(const Connection& connection,
                                           std::optional<AWSClient> client) {
  std::lock_guard lock(mutex_);
  if (client)
    unfinished_[connection.id] = {connection, std::move(*client)};
  else
    unfinished_.erase(connection.id);
}

const Logger& S3ChangeEvents::logger() {
  static const Logger log("app.tarnwick", "s3events");
  return log;
}

std::mutex& S3ChangeEvents::aliveLock() {
  static std::mutex lock;
  return lock;
}

std::string S3ChangeEvents::errorText(const std::exception& error) {
  if (auto* described = dynamic_cast<const Error*>(&error)) return described->description();
  return error.what();
}

// ---- The listener

S3ChangeEvents::S3ChangeEvents(Services services)
    : shared_(std::make_shared<Shared>(std::move(services))) {
  if (!shared_->services.clock) shared_->services.clock = Clock::system();
}

S3ChangeEvents::~S3ChangeEvents() {
  std::vector<std::unique_ptr<Task<void>>> tasks;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, task] : watchers_) tasks.push_back(std::move(task));
    watchers_.clear();
    for (auto& task : retired_) tasks.push_back(std::move(task));
    retired_.clear();
  }
  // Every task is cancelled before the first is joined, so the waits overlap instead of adding up.
  for (auto& task : tasks) task->cancel();
  tasks.clear();  // joins them
}

// Call with mutex_ held. Destroying a task joins it, so only finished ones are dropped here and
// the caller does not wait for a running one.
void S3ChangeEvents::retire(std::unique_ptr<Task<void>> task) {
  std::erase_if(retired_, [](const auto& old) { return old->isFinished(); });
  retired_.push_back(std::move(task));
}

std::vector<std::string> S3ChangeEvents::watchedIDs() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  for (const auto& [id, task] : watchers_) ids.push_back(id);
  return ids;
}

void S3ChangeEvents::update(const std::vector<Connection>& connections, RcloneDaemon& daemon) {
  const auto& services = shared_->services;
  bool enabled = services.eventsEnabled && services.eventsEnabled();
  std::lock_guard lock(mutex_);
  std::set<std::string> listed, wanted;
  for (const auto& connection : connections) {
    listed.insert(connection.id);
    if (enabled && connection.mounted && connection.backend == "s3" &&
        !stopped_.contains(connection.id))
      wanted.insert(connection.id);
  }
  std::erase_if(stopped_, [&](const std::string& id) { return !listed.contains(id); });

  std::erase_if(retired_, [](const auto& task) { return task->isFinished(); });
  for (auto it = watchers_.begin(); it != watchers_.end();) {
    if (wanted.contains(it->first)) {
      ++it;
      continue;
    }
    {
      // Lock order is mutex_, then aliveLock; code holding aliveLock must not ask for mutex_.
      std::lock_guard stamps(aliveLock());
      it->second->cancel();
      services.sharedDefaults->set(aliveKey(it->first), 0);
    }
    retire(std::move(it->second));
    it = watchers_.erase(it);
  }

  Date now = services.clock->now();
  auto leftOver = [&](const Connection& connection, std::optional<AWSClient> keptKeys) {
    if (storedRegions(connection, *services.defaults).empty()) {
      if (keptKeys) shared_->setUnfinished(connection, std::nullopt);
      return;
    }
    auto last = clearingUp_.find(connection.id);
    // With a start at 1000 s, calls up to 1600 s return here and one at 1603 s starts the next
    // attempt. The time noted is that of the start, so an attempt may still be running then; the
    // new one waits in Hold.
    if (last != clearingUp_.end() && now - last->second <= leftOverInterval) return;
    clearingUp_[connection.id] = now;
    startCleanUp(connection, daemon, std::move(keptKeys));
  };
  for (const auto& connection : connections)
    if (!wanted.contains(connection.id) && !stopped_.contains(connection.id))
      leftOver(connection, std::nullopt);
  // Deleted connections: their remotes are gone, their keys were kept.
  for (const auto& [id, unfinished] : shared_->unfinished())
    if (!listed.contains(id)) leftOver(unfinished.connection, unfinished.client);

  auto engine = daemon.shared_from_this();
  for (const auto& connection : connections) {
    // A connection switched off and on again gets a new task while its old one may still be
    // ending; Hold keeps their set-ups apart.
    if (!wanted.contains(connection.id) || watchers_.contains(connection.id)) continue;
    watchers_[connection.id] =
        std::make_unique<Task<void>>([shared = shared_, connection, engine](std::stop_token stop) {
          watch(connection, engine, *shared, stop);
        });
  }
}

void S3ChangeEvents::startCleanUp(const Connection& connection, RcloneDaemon& daemon,
                                  std::optional<AWSClient> keptKeys) {
  auto engine = daemon.shared_from_this();
  retire(std::make_unique<Task<void>>(
      [shared = shared_, connection, engine, keptKeys](std::stop_token stop) {
        // Kept keys mean the remote is gone and the engine cannot be asked. They are dropped only
        // when every region is cleared; otherwise update retries with them.
        try {
          Shared::Hold hold(*shared, connection.id, stop);
          if (!keptKeys) {
            cleanUp(connection, *engine, shared->services, stop);
          } else if (cleanUp(connection, *keptKeys, shared->services, stop) ==
                     CleanUpResult::finished) {
            shared->setUnfinished(connection, std::nullopt);
          }
        } catch (const CancellationError&) {
        }
      }));
}

bool S3ChangeEvents::stop(const Connection& connection, RcloneDaemon& daemon,
                          std::stop_token stop) {
  {
    // Marks and cancels in one locked step, so no update can start a new watch in between.
    // Cancelling before the Hold below lets a set-up in progress end early, and releasing mutex_
    // first keeps update from blocking on that wait.
    std::lock_guard lock(mutex_);
    stopped_.insert(connection.id);
    if (auto found = watchers_.find(connection.id); found != watchers_.end()) {
      found->second->cancel();
      retire(std::move(found->second));
      watchers_.erase(found);
    }
  }
  const auto& services = shared_->services;
  std::optional<AWSClient> client;
  try {
    // Waits for a set-up or clean-up of the connection that is still under way.
    Shared::Hold hold(*shared_, connection.id, stop);
    if (storedRegions(connection, *services.defaults).empty()) return true;
    client = awsClient(connection, daemon, services, stop);
    if (!client) return false;
    if (cleanUp(connection, *client, services, stop) == CleanUpResult::finished) return true;
  } catch (const std::exception&) {
    // Without keys there is nothing a later attempt could do once the remote has gone.
    if (!client) return false;
  }
  // The remote goes after this returns; later attempts use the keys read now.
  shared_->setUnfinished(connection, std::move(client));
  // Counts this as an attempt, so the next update does not start another at once but after
  // leftOverInterval.
  std::lock_guard lock(mutex_);
  clearingUp_[connection.id] = services.clock->now();
  return false;
}

// ---- A watch task

void S3ChangeEvents::watch(const Connection& connection,
                           const std::shared_ptr<RcloneDaemon>& daemon, Shared& shared,
                           std::stop_token stop) {
  const auto& services = shared.services;
  const std::string alive = aliveKey(connection.id);
  double backoff = firstBackoff;
  // Successive pauses last 30, 60, 120, 240, 480, 960 and then 1800 s, as 1920 is capped. A
  // cancelled sleep is swallowed because the loop condition ends the watch right after.
  auto pause = [&] {
    try {
      services.clock->sleep(Clock::Seconds(backoff), stop);
    } catch (const CancellationError&) {
    }
    backoff = std::min(backoff * 2, longestBackoff);
  };

  while (!stop.stop_requested()) {
    try {
      auto client = awsClient(connection, *daemon, services, stop);
      if (!client) {
        // Not a drive with events of its own, or no keys yet: keys added later count, so
        // look again after the pause.
        if (services.sharedDefaults->doubleValue(alive) != 0)
          services.sharedDefaults->set(alive, 0);
        pause();
        continue;
      }
      std::vector<Queue> queues;
      {
        // Covers set-up alone: receiving can last as long as the watch, and a clean-up should not
        // have to wait for it.
        Shared::Hold hold(shared, connection.id, stop);
        queues = setUp(connection, *client, services, stop);
      }
      // Only a finished set-up resets the pause, so a later failure in receiving waits 30 s
      // whatever came before.
      backoff = firstBackoff;
      receiveAll(connection, *client, queues, services, stop);
    } catch (const CancellationError&) {
      return;
    } catch (const std::exception& error) {
      // The stamp of the last good poll would otherwise stand through a pause of up to 1800 s.
      services.sharedDefaults->set(alive, 0);
      logger().notice(connection.id + ": no changes from AWS (" + errorText(error) +
                      "); trying again later");
      pause();
    }
  }
}

}  // namespace tarnwick
