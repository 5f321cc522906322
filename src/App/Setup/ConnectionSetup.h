#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "App/Setup/BackendInfo.h"
#include "App/Setup/Preset.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/URL.h"
#include "Shared/Connection.h"

namespace tarnwick {

class RcloneDaemon;

namespace platform {
class URLSession;
}

// What a setup flow needs of the application model. The model library implements it (the
// setup library comes first in the link order, so it cannot name the model itself).
class SetupModel {
 public:
  virtual ~SetupModel() = default;

  // Any thread.
  virtual std::shared_ptr<RcloneDaemon> daemon() = 0;
  // Main queue.
  virtual std::vector<Connection> connections() const = 0;
  virtual std::optional<platform::URL> signInURL() const = 0;
  virtual void clearSignInURL() = 0;
  virtual void clearSignInExpired(const std::string& id) = 0;
  // Brings the application to the front after a browser sign-in.
  virtual void activateApplication() {}
  // Blocking, from a worker: saves the connection and registers its drive; throws on failure.
  virtual void addConnection(const Connection& connection) = 0;
  // Blocking, from a worker; never fail.
  virtual void refreshStates() = 0;
  virtual void refreshDrive(const Connection& connection) = 0;
};

// Focus requests shared by the setup form and the guide panel beside it. Main queue.
class FieldFocus {
 public:
  const std::optional<std::string>& current() const { return current_; }
  const std::optional<std::string>& request() const { return request_; }
  void setCurrent(std::optional<std::string> field);
  void setRequest(std::optional<std::string> field);

  using Observer = std::function<void()>;
  std::uint64_t subscribe(Observer observer);
  void unsubscribe(std::uint64_t token);

 private:
  void notify();
  std::optional<std::string> current_;
  std::optional<std::string> request_;
  std::map<std::uint64_t, Observer> observers_;
  std::uint64_t nextToken_ = 1;
};

// Where the bucket-region probes of a setup go. The real endpoint is the AWS S3 global one;
// tests point it at a loopback server through their own session.
struct ConnectionSetupOptions {
  std::string probeScheme = "https";
  std::string probeHost = "s3.amazonaws.com";
  std::shared_ptr<platform::URLSession> probeSession;  // none: the shared session
  // How long one step of the engine's configuration dialogue may take, a browser sign-in's
  // wait for the browser included.
  double dialogueTimeout = 900;
};

// The controller of one setup flow: adding a connection for a chosen preset, or signing in
// again to a connection whose sign-in expired.
//
// Threads: the published state and the operations the screens call belong to the main queue
// (platform::MainQueue). A step runs on a thread of its own, waits there for the engine and
// the model, and changes the published state through the main queue. At most one step is
// current; starting another cancels it first.
class ConnectionSetup : public std::enable_shared_from_this<ConnectionSetup> {
 public:
  // What the engine asks the user.
  struct Question {
    std::string state;  // the engine's continuation state, sent back with the answer
    OptionInfo option;
    std::string error;  // the engine's complaint about the previous answer; may be empty
    // The same question: same state, option and complaint (options are told apart by name).
    bool operator==(const Question& other) const {
      return state == other.state && option.name == other.option.name && error == other.error;
    }
  };

  // What the screens show.
  struct Phase {
    enum class Kind { working, question, failed, finished, form, signingIn };
    Kind kind = Kind::form;
    std::string text;                      // working, failed
    std::optional<Question> question;      // question
    std::optional<Connection> connection;  // finished

    static Phase working(std::string text) { return {Kind::working, std::move(text), {}, {}}; }
    static Phase asking(Question question) { return {Kind::question, {}, std::move(question), {}}; }
    static Phase failed(std::string text) { return {Kind::failed, std::move(text), {}, {}}; }
    static Phase finished(Connection connection) {
      return {Kind::finished, {}, {}, std::move(connection)};
    }
    static Phase form() { return {Kind::form, {}, {}, {}}; }
    static Phase signingIn() { return {Kind::signingIn, {}, {}, {}}; }
    bool operator==(const Phase&) const = default;
  };

  enum class Property { phase, name, rootPath, values, showAdvanced, answer, page, remoteID };

  using Options = ConnectionSetupOptions;

  // A new flow for a picked preset. Main queue.
  static std::shared_ptr<ConnectionSetup> create(Preset preset, BackendInfo backend,
                                                 std::shared_ptr<SetupModel> model,
                                                 Options options = {});
  // A flow that signs in again to `existing`; start it with runBegin(). Main queue.
  static std::shared_ptr<ConnectionSetup> editing(Connection existing, Preset preset,
                                                  BackendInfo backend,
                                                  std::shared_ptr<SetupModel> model,
                                                  Options options = {});
  ~ConnectionSetup();
  ConnectionSetup(const ConnectionSetup&) = delete;
  ConnectionSetup& operator=(const ConnectionSetup&) = delete;

  // --- Observation (main queue).
  std::uint64_t subscribe(std::function<void(Property)> observer);
  void unsubscribe(std::uint64_t token);

  // --- Constant.
  const Preset& preset() const { return preset_; }
  const BackendInfo& backend() const { return backend_; }
  const std::shared_ptr<SetupModel>& model() const { return model_; }
  const std::optional<Connection>& existing() const { return existing_; }
  bool isEditing() const { return existing_.has_value(); }
  const std::shared_ptr<FieldFocus>& fieldFocus() const { return fieldFocus_; }

  // --- Published state (main queue).
  const Phase& phase() const { return phase_; }
  const std::string& name() const { return name_; }
  const std::string& rootPath() const { return rootPath_; }
  const std::map<std::string, std::string>& values() const { return values_; }
  bool showAdvanced() const { return showAdvanced_; }
  const std::string& answer() const { return answer_; }
  int page() const { return page_; }
  // The engine remote's name and the connection's id. Drawn again only when a new flow finds
  // it taken in the engine's configuration before its first create.
  std::string remoteID() const;
  const std::optional<std::string>& fieldToFix() const { return fieldToFix_; }
  // The form's password field, if it has one.
  std::optional<std::string> passwordField() const;

  void setName(std::string name);
  void setRootPath(std::string rootPath);
  // Takes a pasted server address in "host" apart after the change.
  void setValues(std::map<std::string, std::string> values);
  void setValue(const std::string& option, std::string value);
  void setShowAdvanced(bool show);
  void setAnswer(std::string answer);
  void setPage(int page);

  // The required fields of the form's first page that are still empty.
  std::vector<OptionInfo> missingFields() const;
  bool canContinue() const;
  // The connection this flow stands for: the existing one, or a new record from the form.
  Connection connection() const;

  // --- Operations (main queue).
  using Step = std::function<void(ConnectionSetup&, std::stop_token)>;
  // Runs one step as the current one, cancelling the previous; its error becomes the failed
  // phase, its cancellation nothing.
  void run(Step step);
  void connect();                                  // the create step
  void runBegin();                                 // sign in again; "Try Again"
  void runSubmitAnswer(const Question& question);  // with answer()
  void runSaveAnyway();                            // "Save Anyway"
  void fixField();
  void cancel();

  // --- Steps (blocking; on a step's thread). Exposed for run() and tests.
  void createRemote(std::stop_token stop);
  void begin(std::stop_token stop);
  void submitAnswer(const Question& question, const std::string& answer, std::stop_token stop);
  void saveAnyway(std::stop_token stop);
  void deleteRemote(std::stop_token stop = {});
  void verifyAndFinish(std::stop_token stop);
  // A failure text for the user, or nothing.
  std::optional<std::string> findBucketRegion(std::stop_token stop);
  std::optional<std::string> probeRegion(const std::string& bucket, std::stop_token stop);

  // --- Pure rules.
  static std::optional<std::string> autoAnswer(const std::string& presetID,
                                               const std::string& option);
  static int drivePriority(const std::string& description);
  static std::vector<std::string> rankedDriveIDs(const std::vector<OptionInfo::Example>& examples);
  // The page the browser shows when a sign-in ends, on one line.
  static std::string signInPageTemplate();
  // Names S3 accepts for new buckets; only these are put into a probe address.
  static bool isValidBucketName(const std::string& name);
  static std::optional<platform::URL> probeURL(const std::string& scheme, const std::string& host,
                                               const std::string& bucket);
  // The engine's sign-in listener, asked to end its wait: the same address with the state of
  // `link` and no code. Nothing when `link` is not a loopback sign-in link with a state.
  static std::optional<platform::URL> signInAbortURL(const platform::URL& link);

  // OneDrive drive ids sent in this flow.
  std::set<std::string> triedDrives() const;
  bool remoteCreated() const { return remoteCreated_.load(); }

  // Waits until no step or cancellation of this flow runs. Not from the main thread.
  void waitForSteps();

  struct Token {};
  ConnectionSetup(Token, Preset preset, BackendInfo backend, std::shared_ptr<SetupModel> model,
                  Options options);

 private:
  struct Completion;

  void notify(Property property);
  void setPhaseNow(Phase phase);
  // From a step: sets the phase on the main queue unless the step was cancelled.
  void updatePhase(const std::stop_token& stop, Phase phase);
  void startThread(std::function<void(std::stop_token)> body,
                   std::shared_ptr<Completion> completion);
  void stepEnded();

  JSON signInParameters() const;
  // `listens`: the engine listens for the browser's return while this step runs.
  void continueConfig(const std::string& state, const std::string& result, std::stop_token stop,
                      bool listens = false);
  void handleReply(const JSON& reply, std::stop_token stop);
  void finish(std::stop_token stop);
  void ensureFreshRemoteID(std::stop_token stop);
  // Ends the engine's wait for the browser, so that its listener lets go of its address.
  void endSignIn(const std::optional<platform::URL>& link);
  std::map<std::string, std::string> createParameters(
      const std::map<std::string, std::string>& values) const;

  const Preset preset_;
  const BackendInfo backend_;
  const std::shared_ptr<SetupModel> model_;
  const Options options_;
  std::optional<Connection> existing_;
  std::shared_ptr<FieldFocus> fieldFocus_ = std::make_shared<FieldFocus>();

  Phase phase_ = Phase::form();
  std::string name_;
  std::string rootPath_;
  std::map<std::string, std::string> values_;
  bool showAdvanced_ = false;
  std::string answer_;
  int page_ = 0;
  std::optional<std::string> fieldToFix_;

  std::map<std::uint64_t, std::function<void(Property)>> observers_;
  std::uint64_t nextToken_ = 1;

  // Written by steps, read by cancellation; a step and a cancellation may overlap.
  std::atomic<bool> remoteCreated_{false};
  // Set before "config/create" is sent and cleared once its reply was handled: a create that
  // was in flight when the flow was cancelled may still have made the remote.
  std::atomic<bool> createInFlight_{false};
  // Set while the engine may hold its sign-in listener: from the step that waits for the
  // browser until the engine answered it or the listener was called back.
  std::atomic<bool> signInListening_{false};
  // Set once an ending of the engine's wait has begun.
  std::atomic<bool> signInEnding_{false};

  mutable std::mutex flowLock_;  // guards the fields below
  std::string remoteID_;
  std::set<std::string> triedDrives_;
  std::set<std::string> offeredDrives_;
  bool awaitingDriveQuestion_ = false;

  // Threads of steps and cancellations; joined (or, on their own thread, detached) at the end.
  struct Thread {
    std::thread thread;
    std::shared_ptr<Completion> completion;
  };
  std::vector<Thread> threads_;  // main queue
  std::shared_ptr<Completion> current_;
  std::mutex activityLock_;
  std::condition_variable activityChanged_;
  int active_ = 0;
};

}  // namespace tarnwick
