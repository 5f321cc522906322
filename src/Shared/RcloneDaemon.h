#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Process.h"
#include "Platform/Foundation/Progress.h"
#include "Platform/Foundation/URL.h"
#include "Platform/Foundation/URLSession.h"

namespace tarnwick {

struct StoredConnections;
class RcloneError;

// The engine client of a process: starts the rclone engine in its remote-control mode on
// 127.0.0.1 when the first request needs it, copies the engine's standard error into the
// log file, passes its sign-in links on, and sends every remote-control request.
//
// The engine runs under a small shell wrapper that ends it as soon as the writing end of its
// standard input closes; only this object holds that end, so the engine never outlives the
// process. An engine that exits is started again by the next request.
//
// The remote-control password is made fresh for each instance and kept in memory; the engine
// learns it from a 0600 htpasswd file in the container (as a SHA-1 digest), never from its
// command line, which any local user can read.
// How long the engine may take to start before it counts as failed: 20 s, or the seconds that
// TARNWICK_ENGINE_START_TIMEOUT gives, for a machine known to be slow (one whose cores are all
// busy with other work, a build under a memory checker).
double engineStartTimeout();

class RcloneDaemon : public std::enable_shared_from_this<RcloneDaemon> {
 public:
  struct Options {
    // The engine program; by default rcloneExecutableURL().
    std::optional<std::filesystem::path> executable;
    // The shared container; by default containerDirectory().
    std::optional<std::filesystem::path> container;
    // The start time-out waits on this clock (default: the system's).
    std::shared_ptr<platform::Clock> clock;
    double startTimeout = engineStartTimeout();
    // The log file's name before ".log"; by default "extension" in the drive host, else "app".
    std::optional<std::string> logName;
    // By default a fresh UUID. Given only by benchmarks that talk to the engine directly.
    std::optional<std::string> password;
    // The pauses between the status polls of a job are taken on this clock (default: the
    // system's). Separate from `clock`, so tests can record the poll schedule while the
    // engine's start time-out still runs in real time.
    std::shared_ptr<platform::Clock> pollClock;
  };

  static constexpr const char* user = "tarnwick";

  // The one engine client of this process, made on first use.
  static RcloneDaemon& shared();
  // A separate client (tests, benchmarks).
  static std::shared_ptr<RcloneDaemon> create(Options options);
  static std::shared_ptr<RcloneDaemon> create();

  // Stops the engine.
  ~RcloneDaemon();
  RcloneDaemon(const RcloneDaemon&) = delete;
  RcloneDaemon& operator=(const RcloneDaemon&) = delete;

  // The engine's base URL (ending in "/"), starting the engine when none runs. All callers
  // during a start wait for the same start. Throws RcloneError (status 0) when the engine
  // exits before it is ready or does not get ready in time, ProcessError when it cannot be
  // run, CancellationError when `stop` asks to stop.
  std::string ensureStarted(std::stop_token stop = {});

  // Ends the running engine, if any; a start in progress fails. Never throws.
  void stop();

  // Sends one remote-control command (such as "operations/list") with a JSON object of
  // parameters and returns the reply object. `timeout` is in seconds.
  // A refused or lost connection stops the engine and tries once more on a new one; an
  // expired sign-in first clears the engine's remote cache. The engine reads its
  // configuration file at its first request and ends when it cannot: that request, and the
  // retry, fail with an RcloneError (status 0) that names the file and the line, and the file
  // is left as it is. Throws RcloneError for error replies, platform::URLError for transport
  // failures, the start errors above, and tarnwick::Error when the parameters cannot be
  // encoded. "config/create" and "config/update" with a value holding a line break, or one the
  // engine would write as it could not read it back (blanks at its ends, three quotation marks
  // at its start, a backtick without a quotation mark; a password it obscures may hold them),
  // are refused before they are sent (RcloneError, status 0, naming the setting): the engine's
  // configuration file keeps one value per line, and every engine start reads it whole.
  JSON call(const std::string& command, const JSON& parameters, double timeout,
            std::stop_token stop = {});

  // Runs a long command (a copy, a move, a folder deletion) as an engine job and follows it
  // to its end: brings the engine's bandwidth limit up to date, submits the command with
  // "_async", then polls "job/status" 40 ms after the submission and at doubling pauses up to
  // 500 ms, each counted from the end of the previous poll. Returns the job's "output" (an
  // empty object when it has none), or the submission's reply when the engine started no job.
  //
  // With `progress`, its completed count follows the bytes copied (never beyond its total) and
  // cancelling it stops the job; with `transfer`, the transfer log gets the figures, and the
  // job is stopped at every poll for as long as the transfer's cancel marker exists.
  //
  // A job belongs to the engine that took it: once that engine has gone (a new one answers,
  // whose job numbers start again), the job failed, and is never looked up on the new one.
  //
  // Throws RcloneError for a failed job (status 404 when its message says "not found", else
  // 500; Origin::command), RcloneError with Origin::jobMachinery when the bandwidth update, the
  // submission or a status poll is refused (such as "job not found" after an engine restart),
  // RcloneError with status 0 and Origin::jobMachinery when the engine that ran the job went,
  // platform::CocoaError(userCancelled) when the job ended after `progress` was cancelled,
  // CancellationError when `stop` asks to stop, and the transport errors of call().
  //
  // A stop that comes once the job was submitted (also during the submission, which a stop
  // does not cut short) stops the job in the engine that took it and waits for the job's end
  // there before CancellationError is thrown: nothing the job does comes after that. A job
  // that succeeded before the stop reached it returns its output as usual. The wait is for the
  // job's end, or for the loss of its engine, never for a set time.
  JSON callAsync(const std::string& command, const JSON& parameters,
                 std::shared_ptr<platform::Progress> progress = nullptr,
                 std::optional<std::string> transfer = std::nullopt, std::stop_token stop = {});

  // Reads a remote object through the engine's serving of remotes ("--rc-serve"): its bytes
  // from `offset` on (`length` of them, or to the end), each piece handed to `sink` as it
  // arrives; `sink` returns false to stop early. `fs` is an fs string, `remote` the object's
  // path in it. Throws RcloneError (404 when there is no such object), the transport's
  // errors, and CancellationError when `stop` or `sink` ends it.
  void readObject(const std::string& fs, const std::string& remote, int64_t offset,
                  std::optional<int64_t> length, const std::function<bool(std::string_view)>& sink,
                  std::stop_token stop = {});

  // Sends "core/bwlimit" when the user's setting differs from the rate the engine applies.
  // Throws the request's errors.
  void applyBandwidth(std::stop_token stop = {});

  // Asks the engine, from a thread of its own, to stop a job; holds the client weakly and
  // never fails. Only the engine start that took the job (`launch`, 0 for whichever runs)
  // is asked: a newer engine may run another job under the same number.
  static void stopJob(std::weak_ptr<RcloneDaemon> daemon, long long jobID, uint64_t launch = 0);

  // Deletes the engine remotes that this system made ("tk" and ten lower-case hexadecimal
  // digits) and that none of `stored` owns. Does nothing at all unless `stored` was loaded
  // from a good, non-empty "connections.json": a missing or unreadable store must never
  // look like "no connections". Never fails.
  void pruneOrphanRemotes(const StoredConnections& stored);

  // Gives Amazon S3 remotes outside us-east-1 their region as "location_constraint" when they
  // have none, so buckets the engine creates land in the remote's region. Never fails.
  void fixAWSLocationConstraint();

  // Called on the main queue with every sign-in link the engine prints (only links to the
  // engine's own sign-in server on the loopback host). Set by the application at start.
  void setOnAuthURL(std::function<void(const platform::URL&)> handler);

  // The bandwidth rate the running engine applies.
  std::string appliedBandwidth() const;
  void setAppliedBandwidth(std::string rate);

  // Where the engine program is looked up: the information key "TarnwickRclonePath", then
  // "rclone" beside the running program, each only when it is an executable file; else
  // /usr/bin/rclone.
  static std::filesystem::path rcloneExecutableURL();

  // The log file of this client's engines.
  std::filesystem::path logFileURL() const;

  // The engine's command line (for the shell), without the shell itself.
  std::vector<std::string> launchArguments() const;

  struct Token {};
  RcloneDaemon(Token, Options options);

 private:
  struct Launch;

  // Which engine start answered a request: counted from 1 per client.
  using LaunchNumber = uint64_t;

  // The engine's base URL and the number of its start, starting one when none runs.
  std::pair<std::string, LaunchNumber> startedEngine(std::stop_token stop);
  // `answeredBy` learns which engine start took the request; with `requiredLaunch`, the
  // request goes only to that engine and fails (status 0, Origin::jobMachinery) when another
  // one runs now or took over while it was under way.
  JSON callOnce(const std::string& command, const JSON& parameters, double timeout,
                std::stop_token stop, LaunchNumber* answeredBy = nullptr);
  JSON call(const std::string& command, const JSON& parameters, double timeout,
            std::stop_token stop, LaunchNumber* answeredBy);
  JSON send(const std::string& command, const JSON& parameters, double timeout,
            std::stop_token stop, LaunchNumber* answeredBy = nullptr,
            std::optional<LaunchNumber> requiredLaunch = std::nullopt);
  // Stops a job whose caller gave up on it and follows it to its end in the engine that took
  // it; the job's output when it had succeeded before the stop reached it. Never fails.
  std::optional<JSON> stopAndAwaitJob(long long jobID, LaunchNumber launch);
  // A request to the engine that took a job, never to a newer one.
  JSON callOnLaunch(const std::string& command, const JSON& parameters, double timeout,
                    LaunchNumber launch, std::stop_token stop);
  LaunchNumber currentLaunch() const;
  void startProcess(const std::shared_ptr<Launch>& launch);
  void handleLine(Launch& launch, std::string_view line);
  // The engine's report that it cannot read its configuration file, worded for the user.
  RcloneError configurationProblem(std::string_view reason) const;
  // Throws the unreadable-configuration error when an engine reported one, waiting up to
  // `patience` for the report of an engine that has just gone.
  void throwConfigurationProblem(std::chrono::milliseconds patience);
  void handleTermination(const std::shared_ptr<Launch>& launch, int status);
  void writePasswordFile() const;
  std::filesystem::path passwordFileURL() const;

  Options options_;
  std::filesystem::path container_;
  std::filesystem::path executable_;
  std::string logName_;
  std::string password_;
  std::string authorization_;
  std::shared_ptr<platform::Clock> clock_;
  std::shared_ptr<platform::Clock> pollClock_;
  platform::URLSession session_;

  mutable std::mutex lock_;  // guards the fields below; never held across a launch or wait
  std::shared_ptr<platform::Process> process_;
  std::shared_ptr<Launch> launch_;  // the launch that process_ belongs to
  LaunchNumber launches_ = 0;       // engine starts begun so far; launch_ is the last
  std::optional<std::shared_future<std::string>> startTask_;
  std::string appliedBandwidth_;
  std::jthread startTimer_;
  // An engine's words that it cannot read its configuration file; cleared when a new engine
  // starts. Read by requests whose engine went away.
  std::optional<std::string> configurationReport_;
  bool configurationNoticePosted_ = false;
  std::condition_variable configurationReported_;

  std::mutex authLock_;
  std::function<void(const platform::URL&)> onAuthURL_;
};

}  // namespace tarnwick
