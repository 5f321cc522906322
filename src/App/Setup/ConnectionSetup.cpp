#include "App/Setup/ConnectionSetup.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "App/Setup/HostEntry.h"
#include "App/Setup/SetupGuide.h"
#include "Platform/Foundation/Date.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/MainQueue.h"
#include "Platform/Foundation/Task.h"
#include "Platform/Foundation/Text.h"
#include "Platform/Foundation/URLSession.h"
#include "Platform/Foundation/UUID.h"
#include "Shared/Localization.h"
#include "Shared/RcloneDaemon.h"
#include "Shared/RcloneError.h"
#include "Shared/SharedContainer.h"

namespace tarnwick {

namespace {

constexpr double deleteTimeout = 60;

template <class F>
auto onMain(F&& fn) -> decltype(fn()) {
  return platform::MainQueue::shared().sync(std::forward<F>(fn));
}

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}
bool isSpaceOrLineBreak(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

template <class Predicate>
std::string trimmed(const std::string& text, Predicate drop) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && drop(text[begin])) ++begin;
  while (end > begin && drop(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

bool hasLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

// The engine's configuration file holds one value per line: a raw line break in a value
// ends it there and leaves the rest as a line the engine can never read again, which keeps
// every later engine start from reading the file at all. A PEM key is kept on one line with
// its breaks written as "\n", which the engine turns back into line breaks when it reads it.
std::string keyOnOneLine(const std::string& key) {
  std::string line;
  line.reserve(key.size() + 32);
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (key[i] == '\r' && i + 1 < key.size() && key[i + 1] == '\n') continue;
    if (key[i] == '\r' || key[i] == '\n')
      line += "\\n";
    else
      line.push_back(key[i]);
  }
  return line;
}

constexpr const char* pemKeyOption = "key_pem";

// A form value that must not reach the engine, with the field that holds it.
class FieldValueError : public Error {
 public:
  FieldValueError(std::string field, std::string message)
      : Error(std::move(message)), field(std::move(field)) {}
  std::string field;
};

std::string makeRemoteID() {
  std::string id = "tk";
  for (char c : platform::makeUUID()) {
    if (c == '-') continue;
    id.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (id.size() == 12) break;
  }
  return id;
}

}  // namespace

// --- Field focus

void FieldFocus::setCurrent(std::optional<std::string> field) {
  current_ = std::move(field);
  notify();
}

void FieldFocus::setRequest(std::optional<std::string> field) {
  request_ = std::move(field);
  notify();
}

std::uint64_t FieldFocus::subscribe(Observer observer) {
  auto token = nextToken_++;
  observers_.emplace(token, std::move(observer));
  return token;
}

void FieldFocus::unsubscribe(std::uint64_t token) {
  observers_.erase(token);
}

void FieldFocus::notify() {
  auto observers = observers_;
  for (auto& [token, observer] : observers) observer();
}

// --- The controller

struct ConnectionSetup::Completion {
  std::stop_source stop;
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;

  void finish() {
    std::lock_guard lock(mutex);
    done = true;
    ended.notify_all();
  }
  bool isDone() {
    std::lock_guard lock(mutex);
    return done;
  }
  void wait() {
    std::unique_lock lock(mutex);
    ended.wait(lock, [&] { return done; });
  }
};

ConnectionSetup::ConnectionSetup(Token, Preset preset, BackendInfo backend,
                                 std::shared_ptr<SetupModel> model, Options options)
    : preset_(std::move(preset)),
      backend_(std::move(backend)),
      model_(std::move(model)),
      options_(std::move(options)) {}

std::shared_ptr<ConnectionSetup> ConnectionSetup::create(Preset preset, BackendInfo backend,
                                                         std::shared_ptr<SetupModel> model,
                                                         Options options) {
  auto setup = std::make_shared<ConnectionSetup>(Token{}, std::move(preset), std::move(backend),
                                                 std::move(model), std::move(options));
  setup->remoteID_ = makeRemoteID();
  std::set<std::string> taken;
  for (const auto& connection : setup->model_->connections()) taken.insert(connection.displayName);
  const auto& title = setup->preset_.title;
  setup->name_ = title;
  for (int counter = 2; taken.contains(setup->name_); ++counter)
    setup->name_ = title + " " + std::to_string(counter);
  return setup;
}

std::shared_ptr<ConnectionSetup> ConnectionSetup::editing(Connection existing, Preset preset,
                                                          BackendInfo backend,
                                                          std::shared_ptr<SetupModel> model,
                                                          Options options) {
  auto setup = std::make_shared<ConnectionSetup>(Token{}, std::move(preset), std::move(backend),
                                                 std::move(model), std::move(options));
  setup->remoteID_ = existing.id;
  setup->name_ = existing.displayName;
  setup->existing_ = std::move(existing);
  setup->phase_ = Phase::working(localized("Connecting to %@…", setup->preset_.title));
  return setup;
}

ConnectionSetup::~ConnectionSetup() {
  // Every running thread holds the controller, so the only one that can still be running is
  // the one whose end released it: this thread.
  for (auto& [thread, completion] : threads_) {
    if (!thread.joinable()) continue;
    if (thread.get_id() == std::this_thread::get_id())
      thread.detach();
    else
      thread.join();
  }
}

std::uint64_t ConnectionSetup::subscribe(std::function<void(Property)> observer) {
  auto token = nextToken_++;
  observers_.emplace(token, std::move(observer));
  return token;
}

void ConnectionSetup::unsubscribe(std::uint64_t token) {
  observers_.erase(token);
}

void ConnectionSetup::notify(Property property) {
  auto observers = observers_;
  for (auto& [token, observer] : observers) observer(property);
}

std::string ConnectionSetup::remoteID() const {
  std::lock_guard lock(flowLock_);
  return remoteID_;
}

std::set<std::string> ConnectionSetup::triedDrives() const {
  std::lock_guard lock(flowLock_);
  return triedDrives_;
}

void ConnectionSetup::setName(std::string name) {
  name_ = std::move(name);
  notify(Property::name);
}

void ConnectionSetup::setRootPath(std::string rootPath) {
  rootPath_ = std::move(rootPath);
  notify(Property::rootPath);
}

void ConnectionSetup::setValues(std::map<std::string, std::string> values) {
  auto found = values_.find("host");
  std::string previousHost = found != values_.end() ? found->second : std::string();
  values_ = std::move(values);
  notify(Property::values);
  if (auto rewritten =
          normaliseHostPaste(values_, previousHost, HostEntryRules::forBackend(backend_))) {
    values_ = std::move(*rewritten);
    notify(Property::values);
  }
}

void ConnectionSetup::setValue(const std::string& option, std::string value) {
  auto values = values_;
  values[option] = std::move(value);
  setValues(std::move(values));
}

void ConnectionSetup::setShowAdvanced(bool show) {
  showAdvanced_ = show;
  notify(Property::showAdvanced);
}

void ConnectionSetup::setAnswer(std::string answer) {
  answer_ = std::move(answer);
  notify(Property::answer);
}

void ConnectionSetup::setPage(int page) {
  page_ = page;
  notify(Property::page);
}

std::vector<OptionInfo> ConnectionSetup::missingFields() const {
  std::vector<OptionInfo> missing;
  for (auto& option : preset_.formOptions(backend_, false)) {
    if (!option.required || !option.defaultString.empty() || option.type == "bool") continue;
    auto found = values_.find(option.name);
    if (found == values_.end() || found->second.empty()) missing.push_back(std::move(option));
  }
  return missing;
}

bool ConnectionSetup::canContinue() const {
  return !trimmed(name_, isBlank).empty() && missingFields().empty();
}

Connection ConnectionSetup::connection() const {
  if (existing_) return *existing_;
  Connection connection;
  connection.id = remoteID();
  connection.displayName = trimmed(name_, isSpaceOrLineBreak);
  connection.presetID = preset_.id;
  connection.backend = backend_.name;
  connection.rootPath = trimmed(rootPath_, [](char c) { return c == '/' || c == ' '; });
  connection.createdAt = platform::Date::now();
  connection.mounted = true;
  return connection;
}

// --- Running steps

void ConnectionSetup::setPhaseNow(Phase phase) {
  phase_ = std::move(phase);
  notify(Property::phase);
}

void ConnectionSetup::updatePhase(const std::stop_token& stop, Phase phase) {
  onMain([&] {
    // A cancelled step must not paint over what the user now sees.
    if (stop.stop_requested()) throw platform::CancellationError();
    setPhaseNow(std::move(phase));
  });
}

void ConnectionSetup::startThread(std::function<void(std::stop_token)> body,
                                  std::shared_ptr<Completion> completion) {
  {
    std::lock_guard lock(activityLock_);
    ++active_;
  }
  // Ended threads are joined here, so retries do not pile up their stacks.
  std::erase_if(threads_, [](Thread& thread) {
    if (!thread.completion->isDone()) return false;
    thread.thread.join();
    return true;
  });
  auto& added = threads_.emplace_back();
  added.completion = completion;
  added.thread = std::thread([self = shared_from_this(), body = std::move(body),
                              completion = std::move(completion)]() mutable {
    body(completion->stop.get_token());
    completion->finish();
    self->stepEnded();
  });
}

void ConnectionSetup::stepEnded() {
  std::lock_guard lock(activityLock_);
  --active_;
  activityChanged_.notify_all();
}

void ConnectionSetup::waitForSteps() {
  std::unique_lock lock(activityLock_);
  activityChanged_.wait(lock, [&] { return active_ == 0; });
}

void ConnectionSetup::run(Step step) {
  if (current_) current_->stop.request_stop();
  auto completion = std::make_shared<Completion>();
  current_ = completion;
  std::weak_ptr<ConnectionSetup> weak = weak_from_this();
  startThread(
      [weak, step = std::move(step)](std::stop_token stop) {
        auto self = weak.lock();
        if (!self) return;
        try {
          step(*self, stop);
        } catch (const platform::CancellationError&) {
        } catch (...) {
          auto description =
              describeError(std::current_exception(),
                            localized("Something went wrong inside Tarnwick. Please try again."));
          try {
            onMain([&] {
              // Whatever a cancelled step ran into (a request cut off, a stopped engine) is
              // the cancellation's doing, not something to show.
              if (stop.stop_requested()) return;
              if (self->phase_.kind == Phase::Kind::signingIn)
                self->setPhaseNow(
                    Phase::failed(localized("Sign-in didn't complete. %@", description)));
              else
                self->setPhaseNow(Phase::failed(description));
            });
          } catch (...) {
          }
        }
      },
      completion);
}

void ConnectionSetup::connect() {
  run([](ConnectionSetup& setup, std::stop_token stop) { setup.createRemote(stop); });
}

void ConnectionSetup::runBegin() {
  run([](ConnectionSetup& setup, std::stop_token stop) { setup.begin(stop); });
}

void ConnectionSetup::runSubmitAnswer(const Question& question) {
  run([question, answer = answer_](ConnectionSetup& setup, std::stop_token stop) {
    setup.submitAnswer(question, answer, stop);
  });
}

void ConnectionSetup::runSaveAnyway() {
  run([](ConnectionSetup& setup, std::stop_token stop) { setup.saveAnyway(stop); });
}

void ConnectionSetup::fixField() {
  if (current_) current_->stop.request_stop();
  setPhaseNow(Phase::form());
  if (!fieldToFix_) return;
  auto field = *fieldToFix_;
  fieldToFix_.reset();
  auto pages = SetupGuide::guide(preset_, backend_).pages();
  for (std::size_t index = 0; index < pages.size(); ++index) {
    bool holds = std::any_of(pages[index].begin(), pages[index].end(),
                             [&](const GuideStep& step) { return step.field == field; });
    if (holds) {
      setPage(static_cast<int>(index));
      break;
    }
  }
  // The form must be on screen before its field can take the focus.
  platform::MainQueue::shared().post([focus = fieldFocus_, field] { focus->setRequest(field); });
}

void ConnectionSetup::cancel() {
  std::shared_ptr<Completion> cancelled = current_;
  if (cancelled) cancelled->stop.request_stop();
  std::optional<platform::URL> link;
  // Once the engine has answered the browser's return (the sign-in page is gone then), its
  // listener has gone too, and nothing is to be ended.
  bool signingIn = phase_.kind == Phase::Kind::signingIn && signInListening_;
  if (signingIn) link = model_->signInURL();
  model_->clearSignInURL();
  std::weak_ptr<ConnectionSetup> weak = weak_from_this();
  startThread(
      [weak, signingIn, link, cancelled](std::stop_token) {
        auto self = weak.lock();
        if (!self) return;
        if (signingIn) self->endSignIn(link);
        // A create still on its way may make the remote after all; delete only once the
        // cancelled step has let go.
        if (cancelled) cancelled->wait();
        try {
          self->deleteRemote();
        } catch (...) {
        }
      },
      std::make_shared<Completion>());
}

std::optional<platform::URL> ConnectionSetup::signInAbortURL(const platform::URL& link) {
  if (link.scheme() != "http") return std::nullopt;
  auto host = link.host();
  if (host != "127.0.0.1" && host != "localhost") return std::nullopt;
  const auto& text = link.string();
  auto query = text.find('?');
  if (query == std::string::npos) return std::nullopt;
  std::optional<std::string> state;
  std::size_t start = query + 1;
  while (start <= text.size()) {
    auto end = text.find_first_of("&#", start);
    if (end == std::string::npos) end = text.size();
    auto pair = text.substr(start, end - start);
    if (pair.rfind("state=", 0) == 0 && pair.size() > 6) state = pair.substr(6);
    if (end >= text.size() || text[end] == '#') break;
    start = end + 1;
  }
  if (!state) return std::nullopt;
  // Only the authority of the link is kept: "http://" host[:port], then the root.
  auto authorityStart = text.find("//") + 2;
  auto authorityEnd = text.find_first_of("/?#", authorityStart);
  auto authority = text.substr(authorityStart, authorityEnd - authorityStart);
  if (authority.find('@') != std::string::npos) return std::nullopt;
  return platform::URL::parseAbsolute("http://" + authority + "/?state=" + *state);
}

void ConnectionSetup::endSignIn(const std::optional<platform::URL>& link) {
  // The engine's listener ends its wait when it is called back without a code; that keeps
  // the engine, and everything else the application has it doing, running. The link can be
  // announced a moment before the listener takes connections, so a refused call is repeated
  // briefly before the engine is stopped instead.
  // One ending at a time: a cancel may come while a step that timed out is ending the wait.
  if (signInEnding_.exchange(true)) return;
  if (link) {
    if (auto url = signInAbortURL(*link)) {
      platform::URLRequest request;
      request.url = url->string();
      request.timeout = 10;
      // The listener closes as soon as its wait has ended, and can cut off its own answer:
      // a call it took and then dropped is asked again, and a listener gone after taking a
      // call has ended its wait.
      bool reached = false;
      // The engine may answer the browser meanwhile; its listener is gone with that.
      for (int attempt = 0; attempt < 50 && signInListening_; ++attempt) {
        try {
          platform::URLSession::shared().send(request);
          signInListening_ = false;
          return;
        } catch (const platform::URLError& error) {
          if (error.code() == platform::URLError::networkConnectionLost) {
            reached = true;
          } else if (error.code() == platform::URLError::cannotConnectToHost) {
            if (reached) {
              signInListening_ = false;
              return;
            }
          } else {
            break;
          }
          platform::sleepFor(std::chrono::milliseconds(200), {});
        } catch (...) {
          break;
        }
      }
    }
  }
  if (!signInListening_) return;
  signInListening_ = false;
  model_->daemon()->stop();
}

// --- Dialogue

JSON ConnectionSetup::signInParameters() const {
  JSON parameters = JSON::object();
  if (backend_.usesSignIn()) parameters["config_template"] = signInPageTemplate();
  return parameters;
}

std::map<std::string, std::string> ConnectionSetup::createParameters(
    const std::map<std::string, std::string>& values) const {
  std::map<std::string, std::string> parameters = preset_.fixed;
  for (auto& [key, value] : preset_.impliedParameters(backend_)) parameters.emplace(key, value);
  auto options = preset_.formOptions(backend_, false);
  auto advanced = preset_.formOptions(backend_, true);
  options.insert(options.end(), advanced.begin(), advanced.end());
  for (const auto& option : options) {
    auto found = values.find(option.name);
    if (found == values.end()) continue;
    // A password is the user's exact text: blanks at its ends may belong to it.
    auto value = option.isPassword ? found->second : trimmed(found->second, isSpaceOrLineBreak);
    if (value.empty()) continue;
    if (option.name == pemKeyOption)
      value = keyOnOneLine(value);
    else if (hasLineBreak(value))
      throw FieldValueError(
          option.name,
          localized("“%@” must be on one line. Remove the line breaks, then try again.",
                    option.label()));
    if (value != option.defaultString || option.required) parameters[option.name] = value;
  }
  normaliseHost(parameters, HostEntryRules::forBackend(backend_));
  if (backend_.usesSignIn()) parameters.emplace("config_template", signInPageTemplate());
  return parameters;
}

void ConnectionSetup::ensureFreshRemoteID(std::stop_token stop) {
  if (existing_) return;
  auto reply = model_->daemon()->call("config/listremotes", JSON::object(), 60, stop);
  std::set<std::string> taken;
  if (const auto* remotes = platform::member(reply, "remotes"); remotes && remotes->is_array())
    for (const auto& name : *remotes)
      if (name.is_string()) taken.insert(name.get<std::string>());
  for (const auto& connection : onMain([&] { return model_->connections(); }))
    taken.insert(connection.id);
  bool changed = false;
  {
    std::lock_guard lock(flowLock_);
    while (taken.contains(remoteID_)) {
      remoteID_ = makeRemoteID();
      changed = true;
    }
  }
  if (changed) onMain([&] { notify(Property::remoteID); });
}

void ConnectionSetup::createRemote(std::stop_token stop) {
  deleteRemote(stop);
  auto values = onMain([&] { return values_; });
  std::map<std::string, std::string> parameters;
  try {
    parameters = createParameters(values);
  } catch (const FieldValueError& error) {
    onMain([&] {
      if (stop.stop_requested()) throw platform::CancellationError();
      fieldToFix_ = error.field;
      setPhaseNow(Phase::failed(error.description()));
    });
    return;
  }
  ensureFreshRemoteID(stop);
  updatePhase(stop, Phase::working(localized("Saving connection…")));
  JSON body{{"name", remoteID()},
            {"type", backend_.name},
            {"parameters", parameters},
            {"opt", {{"nonInteractive", true}, {"obscure", true}}}};
  createInFlight_ = true;
  // A create that failed may still have written the remote; the mark stays so that cancelling
  // or creating again deletes it.
  auto reply = model_->daemon()->call("config/create", body, options_.dialogueTimeout, stop);
  remoteCreated_ = true;
  createInFlight_ = false;
  handleReply(reply, stop);
}

void ConnectionSetup::begin(std::stop_token stop) {
  JSON body{{"name", remoteID()},
            {"parameters", signInParameters()},
            {"opt", {{"nonInteractive", true}, {"obscure", true}}}};
  auto reply = model_->daemon()->call("config/update", body, options_.dialogueTimeout, stop);
  handleReply(reply, stop);
}

void ConnectionSetup::submitAnswer(const Question& question, const std::string& answer,
                                   std::stop_token stop) {
  if (question.option.name == pemKeyOption)
    return continueConfig(question.state, keyOnOneLine(answer), stop);
  if (hasLineBreak(answer)) {
    // The same question again, saying why; the engine never sees the answer.
    onMain([&] {
      if (stop.stop_requested()) throw platform::CancellationError();
      setPhaseNow(Phase::asking(Question{
          question.state, question.option,
          localized("The answer must be on one line. Remove the line breaks, then try again.")}));
    });
    return;
  }
  continueConfig(question.state, answer, stop);
}

void ConnectionSetup::saveAnyway(std::stop_token stop) {
  finish(stop);
}

void ConnectionSetup::continueConfig(const std::string& state, const std::string& result,
                                     std::stop_token stop, bool listens) {
  bool wasSigningIn = onMain([&] {
    if (stop.stop_requested()) throw platform::CancellationError();
    // Set on the main queue, where a cancel looks at it.
    if (listens) {
      signInListening_ = true;
      signInEnding_ = false;
    }
    if (phase_.kind == Phase::Kind::signingIn) return true;
    setPhaseNow(Phase::working(localized("Setting up…")));
    return false;
  });
  JSON body{{"name", remoteID()},
            {"parameters", signInParameters()},
            {"opt",
             {{"nonInteractive", true},
              {"continue", true},
              {"state", state},
              {"result", result},
              {"obscure", true}}}};
  JSON reply;
  try {
    reply = model_->daemon()->call("config/update", body, options_.dialogueTimeout, stop);
  } catch (const RcloneError&) {
    // The engine answered: its wait, and its listener, have ended.
    if (listens) signInListening_ = false;
    throw;
  } catch (...) {
    // Given up on (timed out, cut off): the engine still waits for the browser and holds its
    // listener's address, and every later sign-in would find it taken. A cancel ends that
    // itself.
    if (listens && !stop.stop_requested()) {
      auto link = onMain([&] { return model_->signInURL(); });
      endSignIn(link);
      onMain([&] { model_->clearSignInURL(); });
    }
    throw;
  }
  if (listens) signInListening_ = false;
  onMain([&] {
    model_->clearSignInURL();
    if (wasSigningIn) model_->activateApplication();
  });
  handleReply(reply, stop);
}

void ConnectionSetup::handleReply(const JSON& reply, std::stop_token stop) {
  platform::checkCancellation(stop);
  auto state = platform::stringMember(reply, "State").value_or("");
  auto error = platform::stringMember(reply, "Error").value_or("");
  const JSON* optionJSON = platform::member(reply, "Option");
  bool hasOption = optionJSON && optionJSON->is_object();

  if (!error.empty() && !hasOption) {
    bool retry = false;
    {
      std::lock_guard lock(flowLock_);
      bool allTried = std::all_of(offeredDrives_.begin(), offeredDrives_.end(),
                                  [&](const auto& id) { return triedDrives_.contains(id); });
      // Each rejected drive gets one empty answer so that the engine asks for a drive again;
      // once every drive was tried, or the engine only repeats its error, it has said its last.
      retry = !triedDrives_.empty() && !state.empty() && !allTried && !awaitingDriveQuestion_;
      if (retry) awaitingDriveQuestion_ = true;
    }
    if (retry) return continueConfig(state, "", stop);
    throw RcloneError(0, error);
  }
  if (state.empty() || !hasOption) return verifyAndFinish(stop);

  OptionInfo option(*optionJSON);
  if (option.name == "config_is_local") {
    updatePhase(stop, Phase::signingIn());
    // Answered "yes", the engine opens its listener and waits in this step for the browser.
    return continueConfig(state, "true", stop, true);
  }
  if (option.name == "config_refresh_token") return continueConfig(state, "true", stop);
  if (option.name == "config_driveid" && preset_.id == "onedrive") {
    auto ranked = rankedDriveIDs(option.examples);
    std::optional<std::string> choice;
    {
      std::lock_guard lock(flowLock_);
      awaitingDriveQuestion_ = false;
      offeredDrives_.insert(ranked.begin(), ranked.end());
      for (const auto& id : ranked) {
        if (triedDrives_.contains(id)) continue;
        triedDrives_.insert(id);
        choice = id;
        break;
      }
    }
    if (!choice)
      throw RcloneError(0, localized("Tarnwick couldn't open your OneDrive. Try again, or email "
                                     "support if this keeps happening."));
    return continueConfig(state, *choice, stop);
  }
  if (auto answer = autoAnswer(preset_.id, option.name))
    return continueConfig(state, *answer, stop);

  onMain([&] {
    if (stop.stop_requested()) throw platform::CancellationError();
    setAnswer(option.defaultString);
    setPhaseNow(Phase::asking(Question{state, option, error}));
  });
}

std::optional<std::string> ConnectionSetup::autoAnswer(const std::string& presetID,
                                                       const std::string& option) {
  struct Row {
    const char* preset;  // nullptr: any
    const char* option;
    const char* answer;
  };
  static const Row rows[] = {
      {"onedrive", "config_type", "onedrive"},        {"sharepoint", "config_type", "search"},
      {nullptr, "config_drive_ok", "true"},           {"drive", "config_shared_client_id", "true"},
      {"drive", "config_change_team_drive", "false"}, {"drive", "config_team_drive", "false"},
  };
  for (const auto& row : rows)
    if ((!row.preset || presetID == row.preset) && option == row.option) return row.answer;
  return std::nullopt;
}

int ConnectionSetup::drivePriority(const std::string& description) {
  auto lower = platform::asciiLowercased(description);
  auto startsWith = [&](const char* prefix) { return lower.rfind(prefix, 0) == 0; };
  if (startsWith("onedrive")) return 0;
  if (startsWith("personalcachelibrary") || startsWith("odcmetadataarchive")) return 2;
  return 1;
}

std::vector<std::string> ConnectionSetup::rankedDriveIDs(
    const std::vector<OptionInfo::Example>& examples) {
  std::vector<std::size_t> order(examples.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return drivePriority(examples[a].help) < drivePriority(examples[b].help);
  });
  std::vector<std::string> ids;
  for (auto index : order) ids.push_back(examples[index].value);
  return ids;
}

void ConnectionSetup::deleteRemote(std::stop_token stop) {
  if (!remoteCreated_ && !createInFlight_) return;
  model_->daemon()->call("config/delete", JSON{{"name", remoteID()}}, deleteTimeout, stop);
  remoteCreated_ = false;
  createInFlight_ = false;
}

void ConnectionSetup::finish(std::stop_token stop) {
  auto connection = onMain([&] { return this->connection(); });
  if (!existing_) {
    updatePhase(stop, Phase::working(localized("Adding to the file manager…")));
    model_->addConnection(connection);
    // The saved connection owns the remote now, whatever happens to this step.
    remoteCreated_ = false;
    createInFlight_ = false;
    updatePhase(stop, Phase::finished(connection));
    return;
  }
  onMain([&] { model_->clearSignInExpired(connection.id); });
  model_->refreshStates();
  model_->refreshDrive(connection);
  updatePhase(stop, Phase::finished(connection));
}

namespace {

// A text of ours inside the page's markup.
std::string pageText(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

}  // namespace

std::string ConnectionSetup::signInPageTemplate() {
  // Built for each sign-in: the page speaks the language the user chose for the application.
  std::string text = R"(<!doctype html>
<html lang="@LANG@">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width,initial-scale=1">
<title>{{ if .OK }}@SIGNED_IN_TITLE@{{ else }}@FAILED@{{ end }}</title>
<style>
body{margin:0;min-height:100vh;display:grid;place-items:center;background:#F6FAFF;color:#0E2A47;font:17px/1.55 -apple-system,BlinkMacSystemFont,"Segoe UI",sans-serif}
main{max-width:440px;padding:40px 28px;text-align:center}
img{width:88px;height:88px;border-radius:20px;box-shadow:0 12px 30px -10px rgba(14,42,71,.4)}
h1{font-size:28px;margin:22px 0 8px;letter-spacing:-.02em}
p{margin:0;color:#4B6481}
p.note{margin-top:18px;font-size:14px}
</style>
</head>
<body>
<main>
<img src="@ICON@" alt="">
{{ if .OK }}<h1>@SIGNED_IN@</h1>
<p>@FINISHING@</p>
{{ else }}<h1>@FAILED@</h1>
<p>{{ .Description }}</p>
<p class="note">@TRY_AGAIN@</p>
{{ end }}</main>
</body>
</html>)";
  const std::pair<const char*, std::string> fields[] = {
      {"@LANG@", pageText(textLanguage())},
      {"@SIGNED_IN_TITLE@", pageText(localized("Signed in to Tarnwick"))},
      {"@FAILED@", pageText(localized("Sign-in didn't work"))},
      {"@SIGNED_IN@", pageText(localized("You're signed in"))},
      {"@FINISHING@", pageText(localized("Tarnwick is finishing setting up your drive and has "
                                         "come back to the front. You can close this tab."))},
      {"@TRY_AGAIN@", pageText(localized("Close this tab, go back to Tarnwick and try again."))},
      {"@ICON@", websiteURL("/icon.png").string()},
  };
  for (const auto& [field, value] : fields) {
    for (auto at = text.find(field); at != std::string::npos;
         at = text.find(field, at + value.size()))
      text.replace(at, std::strlen(field), value);
  }
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

}  // namespace tarnwick
