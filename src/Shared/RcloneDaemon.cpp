#include "Shared/RcloneDaemon.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "Platform/CloudSync/Crypto.h"
#include "Platform/Desktop/UserNotifications.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/Container.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/MainQueue.h"
#include "Platform/Foundation/Task.h"
#include "Platform/Foundation/Text.h"
#include "Platform/Foundation/UUID.h"
#include "Shared/Localization.h"
#include "Shared/LogFile.h"
#include "Shared/RcloneError.h"
#include "Shared/SharedContainer.h"

namespace tarnwick {

namespace {

// Runs the engine ("$0" "$@") in the background and a watcher that kills it when our end of
// standard input closes; exits with the engine's status.
constexpr const char* wrapperScript =
    "exec 3<&0; \"$0\" \"$@\" </dev/null & C=$!; { /bin/cat <&3 >/dev/null; kill $C "
    "2>/dev/null; } & W=$!; wait $C; S=$?; kill $W 2>/dev/null; exit $S";

constexpr std::string_view readinessPrefix = "Serving remote control on ";
constexpr std::string_view signInPrefix = "go to the following link: ";
// The engine's last words when its configuration file cannot be read: the quoted path, ": ",
// and why; a line it could not read is named by its text, which may be part of a key.
constexpr std::string_view configurationFailurePrefix = "Failed to load config file \"";
constexpr std::string_view unparsedLinePrefix = "could not parse line: ";

const platform::Logger& engineLog() {
  static const platform::Logger log("app.tarnwick", "engine");
  return log;
}

bool isLostEngine(const platform::URLError& error) {
  return error.code() == platform::URLError::cannotConnectToHost ||
         error.code() == platform::URLError::networkConnectionLost ||
         error.code() == platform::URLError::notConnectedToInternet;
}

bool hasLineBreak(const JSON& value) {
  return value.is_string() &&
         value.get_ref<const std::string&>().find_first_of("\r\n") != std::string::npos;
}

// The code point the UTF-8 sequence at `at` spells (backwards from `end` when `backwards`),
// or nothing when the bytes are not well-formed there.
std::optional<char32_t> codePointAt(std::string_view text, bool backwards) {
  if (text.empty()) return std::nullopt;
  std::size_t start = 0;
  if (backwards) {
    start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
  }
  auto lead = static_cast<unsigned char>(text[start]);
  std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3
                       : (lead >> 3) == 0x1E                  ? 4
                                                              : 0;
  if (length == 0 || start + length > text.size()) return std::nullopt;
  if (backwards && start + length != text.size()) return std::nullopt;
  char32_t point = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    auto next = static_cast<unsigned char>(text[start + i]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    point = (point << 6) | (next & 0x3F);
  }
  return point;
}

// The engine's idea of white space: what it trims from both ends of every value it reads.
bool isEngineSpace(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Whether the engine writes `value` into its configuration file in a form it reads back as
// something else, or cannot read at all. It writes a value as it is, except one with a
// backtick: in double quotes, or in three of them when the value holds a double quote too;
// it reads a value trimmed of white space, and one that begins with three double quotes (six
// bytes or more) as quoted, running on over the lines that follow until three more. So a
// value read back differently is one with white space at either end, one beginning with three
// double quotes, and one holding a backtick and no double quote; a quoted one reads back
// whole.
bool engineMisreads(std::string_view value) {
  if (value.find('`') != std::string_view::npos) return value.find('"') == std::string_view::npos;
  if (auto first = codePointAt(value, false); first && isEngineSpace(*first)) return true;
  if (auto last = codePointAt(value, true); last && isEngineSpace(*last)) return true;
  return value.size() >= 6 && value.starts_with("\"\"\"");
}

// "config/create" and "config/update" values end up one per line in the configuration file,
// and every engine start reads that file whole: a value it would write as a line it cannot
// read keeps all connections from working, and one it would read back changed is not what was
// asked for. Such a value is refused unless the engine obscures it first (a password option
// the request lets it obscure), which it asks the engine about only then.
void refuseMisreadValues(const std::string& command, const JSON& parameters,
                      const std::function<JSON(const std::string&, const JSON&)>& ask) {
  if (command != "config/create" && command != "config/update") return;
  bool found = false;
  std::vector<std::string> misread;
  if (const auto* values = platform::member(parameters, "parameters");
      values && values->is_object())
    for (const auto& [name, value] : values->items()) {
      found = found || hasLineBreak(value);
      if (value.is_string() && engineMisreads(value.get_ref<const std::string&>()))
        misread.push_back(name);
    }
  if (const auto* options = platform::member(parameters, "opt"))
    if (const auto* result = platform::member(*options, "result"))
      found = found || hasLineBreak(*result);
  if (found) throw RcloneError(0, localized("A setting for the engine can't hold a line break."));
  if (misread.empty()) return;

  auto flag = [&](std::string_view name) {
    const auto* options = platform::member(parameters, "opt");
    const auto* value = options ? platform::member(*options, name) : nullptr;
    return value && value->is_boolean() && value->get<bool>();
  };
  std::set<std::string> passwords;
  if (!flag("noObscure")) {
    // Password options reach the file obscured, in letters that need no quoting.
    std::string type;
    if (const auto* given = platform::member(parameters, "type"); given && given->is_string())
      type = given->get<std::string>();
    else if (const auto* name = platform::member(parameters, "name"); name && name->is_string())
      type = ask("config/get", JSON{{"name", *name}}).value("type", std::string());
    auto providers = ask("config/providers", JSON::object()).value("providers", JSON::array());
    for (const auto& provider : providers) {
      if (!provider.is_object() || provider.value("Name", std::string()) != type) continue;
      for (const auto& option : provider.value("Options", JSON::array()))
        if (option.is_object() && option.value("IsPassword", false))
          passwords.insert(option.value("Name", std::string()));
    }
  }
  for (const auto& name : misread)
    if (!passwords.contains(name))
      throw RcloneError(
          0, localized("“%@” can't be stored in the engine's settings as it is: a value can't begin "
                       "or end with a blank, begin with three quotation marks (\"\"\"), or hold "
                       "a backtick (`) without a quotation mark. Change it, then try again.",
                       name));
}

bool isExecutableFile(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

std::string homeDirectory() {
  auto home = platform::homeDirectory();
  return home.empty() ? "/" : home.string();
}

std::string temporaryDirectory() {
  std::error_code error;
  auto folder = std::filesystem::temp_directory_path(error);
  return error ? std::string("/tmp") : folder.string();
}

// The engine's own sign-in server answers on the loopback host over plain http; a link
// anywhere else is not one the engine should be sending the user to.
bool isLoopbackSignInLink(const platform::URL& url) {
  auto host = url.host();
  return url.scheme() == "http" &&
         (host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == "::1");
}

}  // namespace

// One engine start: the outcomes racing to finish it (readiness, exit, run failure,
// time-out), the split of standard error into lines, and the log file.
struct RcloneDaemon::Launch {
  explicit Launch(std::filesystem::path logURL) : log(std::move(logURL)) {
    result = promise.get_future().share();
  }

  platform::OnceFlag flag;
  uint64_t number = 0;  // which start of the client's engine this is
  std::promise<std::string> promise;
  std::shared_future<std::string> result;
  std::mutex splitLock;
  std::string buffer;
  LogFile log;

  template <class E>
  void fail(E error) {
    promise.set_exception(std::make_exception_ptr(std::move(error)));
  }

  // Complete lines of the text so far; the rest waits for its line feed.
  std::vector<std::string> split(std::string_view chunk) {
    std::vector<std::string> lines;
    std::lock_guard lock(splitLock);
    buffer.append(chunk);
    size_t begin = 0;
    for (size_t end; (end = buffer.find('\n', begin)) != std::string::npos; begin = end + 1)
      lines.emplace_back(buffer, begin, end - begin);
    buffer.erase(0, begin);
    return lines;
  }
};

RcloneDaemon& RcloneDaemon::shared() {
  static const std::shared_ptr<RcloneDaemon> instance = create();
  return *instance;
}

std::shared_ptr<RcloneDaemon> RcloneDaemon::create() {
  return create(Options{});
}

std::shared_ptr<RcloneDaemon> RcloneDaemon::create(Options options) {
  return std::make_shared<RcloneDaemon>(Token{}, std::move(options));
}

RcloneDaemon::RcloneDaemon(Token, Options options)
    : options_(std::move(options)),
      container_(options_.container ? *options_.container : containerDirectory()),
      executable_(options_.executable ? *options_.executable : rcloneExecutableURL()),
      logName_(options_.logName                          ? *options_.logName
               : platform::Bundle::main()->isExtension() ? "extension"
                                                         : "app"),
      password_(options_.password ? *options_.password : platform::makeUUID()),
      authorization_("Basic " + platform::base64Encoded(std::string(user) + ":" + password_)),
      clock_(options_.clock ? options_.clock : platform::Clock::system()),
      pollClock_(options_.pollClock ? options_.pollClock : platform::Clock::system()),
      appliedBandwidth_(bandwidthLimit()) {}

RcloneDaemon::~RcloneDaemon() {
  stop();
  std::error_code error;
  std::filesystem::remove(passwordFileURL(), error);
}

std::filesystem::path RcloneDaemon::rcloneExecutableURL() {
  if (auto named = platform::Bundle::main()->infoString("TarnwickRclonePath");
      named && isExecutableFile(*named))
    return *named;
  if (auto beside = platform::programDirectory() / "rclone"; isExecutableFile(beside))
    return beside;
  return "/usr/bin/rclone";
}

std::filesystem::path RcloneDaemon::logFileURL() const {
  return container_ / "Logs" / (logName_ + ".log");
}

// One file per process: the two programs run an engine each with its own password, and the
// engine reads the file again whenever it changes.
std::filesystem::path RcloneDaemon::passwordFileURL() const {
  return container_ / (logName_ + "." + std::to_string(::getpid()) + ".htpasswd");
}

void RcloneDaemon::writePasswordFile() const {
  platform::createDirectories(container_);
  // Files of processes of this program that ended without clean-up.
  std::error_code error;
  auto prefix = logName_ + ".";
  for (const auto& entry : std::filesystem::directory_iterator(container_, error)) {
    auto name = entry.path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(".htpasswd")) continue;
    auto pid = std::atoi(name.c_str() + prefix.size());
    if (pid > 0 && pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH)
      std::filesystem::remove(entry.path(), error);
  }
  platform::writeFileAtomically(
      passwordFileURL(),
      std::string(user) + ":{SHA}" + platform::base64Encoded(platform::sha1(password_)) + "\n",
      0600);
}

std::vector<std::string> RcloneDaemon::launchArguments() const {
  bool debug = false;
  if (auto value = sharedDefaults().object("logging.debug"); value && value->is_boolean())
    debug = value->get<bool>();
  return {"-c", wrapperScript, executable_.string(), "rcd", "--config",
          (container_ / "rclone.conf").string(), "--cache-dir", (container_ / "Cache").string(),
          "--rc-addr", "127.0.0.1:0", "--rc-htpasswd", passwordFileURL().string(),
          "--rc-job-expire-duration", "10m", "--log-level", debug ? "DEBUG" : "NOTICE", "--bwlimit",
          bandwidthLimit(), "--use-server-modtime",
          // Remote objects also by GET, with ranges: the drive host reads files as they
          // arrive. Behind the same credentials as every request.
          "--rc-serve"};
}

std::string RcloneDaemon::ensureStarted(std::stop_token stop) {
  return startedEngine(stop).first;
}

RcloneDaemon::LaunchNumber RcloneDaemon::currentLaunch() const {
  std::lock_guard guard(lock_);
  return launch_ ? launch_->number : 0;
}

std::pair<std::string, RcloneDaemon::LaunchNumber> RcloneDaemon::startedEngine(
    std::stop_token stop) {
  std::shared_ptr<Launch> launch;
  std::shared_future<std::string> result;
  LaunchNumber number = 0;
  {
    std::lock_guard guard(lock_);
    if (startTask_) {
      result = *startTask_;
      number = launch_ ? launch_->number : 0;
    }
  }
  if (!result.valid()) {
    // Made outside the lock: opening the log touches the disk. When another caller wins the
    // race, this launch is dropped unused.
    platform::createDirectories(container_ / "Logs");
    auto candidate = std::make_shared<Launch>(logFileURL());
    std::lock_guard guard(lock_);
    if (!startTask_) {
      candidate->number = ++launches_;
      startTask_ = candidate->result;
      launch_ = candidate;
      launch = candidate;
      configurationReport_.reset();
    }
    result = *startTask_;
    number = launch_ ? launch_->number : 0;
  }
  if (launch) startProcess(launch);
  while (result.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
    platform::checkCancellation(stop);
  return {result.get(), number};
}

void RcloneDaemon::startProcess(const std::shared_ptr<Launch>& launch) {
  std::weak_ptr<RcloneDaemon> weak = weak_from_this();
  platform::Process::Configuration configuration;
  configuration.executable = "/bin/sh";
  configuration.environment = {"PATH=/nonexistent", "HOME=" + homeDirectory(),
                               "TMPDIR=" + temporaryDirectory()};
  configuration.onStandardError = [weak, launch](std::string_view chunk) {
    launch->log.append(std::string(chunk));
    auto lines = launch->split(chunk);
    for (const auto& line : lines) {
      auto self = weak.lock();
      if (!self) return;
      self->handleLine(*launch, line);
    }
  };
  configuration.onTermination = [weak, launch](int status) {
    if (auto self = weak.lock()) self->handleTermination(launch, status);
  };

  std::shared_ptr<platform::Process> process;
  try {
    configuration.arguments = launchArguments();
    platform::createDirectories(container_ / "Cache");
    writePasswordFile();
    process = platform::Process::run(std::move(configuration));
  } catch (...) {
    {
      std::lock_guard guard(lock_);
      if (launch_ == launch) {
        launch_.reset();
        startTask_.reset();
      }
    }
    if (launch->flag.claim()) launch->promise.set_exception(std::current_exception());
    return;
  }

  std::jthread previousTimer;
  {
    std::lock_guard guard(lock_);
    // A stop or an early exit may already have let go of this launch; then the process is
    // released below, which closes its input and ends it.
    if (launch_ == launch) {
      process_ = process;
      appliedBandwidth_ = bandwidthLimit();
      previousTimer = std::move(startTimer_);
      startTimer_ = std::jthread(
          [launch, clock = clock_, timeout = options_.startTimeout,
           weakProcess = std::weak_ptr<platform::Process>(process)](std::stop_token stop) {
            try {
              clock->sleep(platform::Clock::Seconds(timeout), stop);
            } catch (const platform::CancellationError&) {
              return;
            }
            if (!launch->flag.claim()) return;
            if (auto running = weakProcess.lock()) running->terminate();
            launch->fail(RcloneError(0, localized("The Tarnwick engine did not start in time.")));
          });
    }
  }
}

double engineStartTimeout() {
  constexpr double usual = 20;
  const char* given = std::getenv("TARNWICK_ENGINE_START_TIMEOUT");
  if (!given || !*given) return usual;
  char* end = nullptr;
  double seconds = std::strtod(given, &end);
  // Anything but a number of seconds (up to a day) leaves the usual time-out.
  if (*end || !std::isfinite(seconds) || seconds <= 0 || seconds > 86400) return usual;
  return seconds;
}

RcloneError RcloneDaemon::configurationProblem(std::string_view reason) const {
  auto file = container_ / "rclone.conf";
  // The line is told by its number: its text may be part of a key.
  std::optional<std::size_t> number;
  if (reason.starts_with(unparsedLinePrefix)) {
    auto unparsed = platform::trimmedOf(reason.substr(unparsedLinePrefix.size()), " \t\r");
    auto contents = platform::readFile(file).value_or("");
    std::size_t at = 0;
    for (std::size_t count = 1; at <= contents.size() && !number; ++count) {
      auto end = contents.find('\n', at);
      if (end == std::string::npos) end = contents.size();
      auto line = std::string_view(contents).substr(at, end - at);
      if (!unparsed.empty() && platform::trimmedOf(line, " \t\r") == unparsed) number = count;
      at = end + 1;
    }
  }
  if (number)
    return RcloneError::asWritten(
        0, localized("Tarnwick's engine can't read its settings file %@: line %@ isn't a setting. "
                     "Correct or remove that line, then try again.",
                     file.string(), std::to_string(*number)));
  return RcloneError::asWritten(
      0, localized("Tarnwick's engine can't read its settings file %@. Correct the file, then "
                   "try again.",
                   file.string()));
}

void RcloneDaemon::throwConfigurationProblem(std::chrono::milliseconds patience) {
  std::optional<std::string> report;
  {
    std::unique_lock guard(lock_);
    configurationReported_.wait_for(guard, patience,
                                    [&] { return configurationReport_.has_value(); });
    report = configurationReport_;
  }
  if (report) throw configurationProblem(*report);
}

void RcloneDaemon::handleLine(Launch& launch, std::string_view line) {
  if (auto at = line.find(configurationFailurePrefix); at != std::string_view::npos) {
    auto rest = line.substr(at + configurationFailurePrefix.size());
    auto separator = rest.find("\": ");
    auto reason =
        separator == std::string_view::npos ? std::string_view() : rest.substr(separator + 3);
    auto error = configurationProblem(reason);
    engineLog().error(error.message());
    bool told = false;
    {
      std::lock_guard guard(lock_);
      configurationReport_ = std::string(reason);
      told = std::exchange(configurationNoticePosted_, true);
    }
    configurationReported_.notify_all();
    // Every request fails until the file is put right, the drives' included: the user hears
    // of it once, whatever was asking.
    if (!told) {
      platform::NotificationRequest notice{"engine-settings",
                                           localized("Tarnwick's engine can't read its settings"),
                                           error.message()};
      auto center = platform::UserNotificationCenter::current();
      center->requestAuthorization(platform::UserNotificationCenter::alertOption,
                                   [center, notice](bool granted, std::exception_ptr failure) {
                                     if (granted && !failure) center->add(notice);
                                   });
    }
    // An engine that reads the file before it serves never gets ready.
    if (launch.flag.claim()) launch.fail(error);
    return;
  }
  if (auto at = line.find(readinessPrefix); at != std::string_view::npos) {
    auto url = platform::URL::parse(
        platform::trimmedOf(line.substr(at + readinessPrefix.size()), " \t\r"));
    if (url && launch.flag.claim()) {
      auto base = url->string();
      if (!base.ends_with('/')) base += '/';
      launch.promise.set_value(base);
    }
    return;
  }
  if (auto at = line.find(signInPrefix); at != std::string_view::npos) {
    auto url =
        platform::URL::parse(platform::trimmedOf(line.substr(at + signInPrefix.size()), " \t\r"));
    if (!url || !isLoopbackSignInLink(*url)) return;
    platform::MainQueue::shared().post([weak = weak_from_this(), url = *url] {
      auto self = weak.lock();
      if (!self) return;
      std::function<void(const platform::URL&)> handler;
      {
        std::lock_guard guard(self->authLock_);
        handler = self->onAuthURL_;
      }
      if (handler) handler(url);
    });
  }
}

void RcloneDaemon::handleTermination(const std::shared_ptr<Launch>& launch, int status) {
  std::shared_ptr<platform::Process> exited;
  {
    std::lock_guard guard(lock_);
    if (launch_ == launch) {
      exited = std::move(process_);
      launch_.reset();
      startTask_.reset();
    }
  }
  // Our end of the wrapper's input goes with it.
  if (exited) exited->closeStandardInput();
  if (launch->flag.claim())
    launch->fail(
        RcloneError(0, localized("The Tarnwick engine stopped unexpectedly (exit %@).", status)));
}

void RcloneDaemon::stop() {
  std::shared_ptr<platform::Process> process;
  {
    std::lock_guard guard(lock_);
    process = std::move(process_);
    launch_.reset();
    startTask_.reset();
  }
  if (!process) return;
  process->closeStandardInput();
  process->terminate();
}

void RcloneDaemon::setOnAuthURL(std::function<void(const platform::URL&)> handler) {
  std::lock_guard guard(authLock_);
  onAuthURL_ = std::move(handler);
}

std::string RcloneDaemon::appliedBandwidth() const {
  std::lock_guard guard(lock_);
  return appliedBandwidth_;
}

void RcloneDaemon::setAppliedBandwidth(std::string rate) {
  std::lock_guard guard(lock_);
  appliedBandwidth_ = std::move(rate);
}

namespace {

RcloneError engineWentDuringJob() {
  return RcloneError(0, localized("The Tarnwick engine stopped unexpectedly."),
                     RcloneError::Origin::jobMachinery);
}

}  // namespace

JSON RcloneDaemon::send(const std::string& command, const JSON& parameters, double timeout,
                        std::stop_token stop, LaunchNumber* answeredBy,
                        std::optional<LaunchNumber> requiredLaunch) {
  std::string body;
  try {
    body = parameters.is_null() ? "{}" : parameters.dump();
  } catch (const JSON::exception& error) {
    throw Error(std::string("The parameters could not be encoded as JSON: ") + error.what());
  }
  std::string base;
  LaunchNumber launch = 0;
  if (requiredLaunch) {
    // Never starts an engine: a new one knows nothing of the old one's jobs.
    std::shared_future<std::string> result;
    {
      std::lock_guard guard(lock_);
      if (startTask_ && launch_ && launch_->number == *requiredLaunch) result = *startTask_;
    }
    if (!result.valid() || result.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      throw engineWentDuringJob();
    try {
      base = result.get();
    } catch (...) {
      throw engineWentDuringJob();
    }
    launch = *requiredLaunch;
  } else {
    std::tie(base, launch) = startedEngine(stop);
  }
  if (answeredBy) *answeredBy = launch;
  platform::URLRequest request;
  request.url = base + command;
  request.method = "POST";
  request.headers = {{"Content-Type", "application/json"}, {"Authorization", authorization_}};
  request.body = std::move(body);
  request.timeout = timeout;
  // The engine's replies are our own and can list large folders; the limit only keeps a
  // runaway reply from taking all memory.
  request.maximumBodySize = std::size_t(1) << 30;
  platform::HTTPResponse response;
  try {
    response = session_.send(request, stop);
  } catch (const platform::URLError& error) {
    if (requiredLaunch && isLostEngine(error)) throw engineWentDuringJob();
    throw;
  }
  // A new engine on the same port may have answered in the old one's place.
  if (requiredLaunch && currentLaunch() != *requiredLaunch) throw engineWentDuringJob();

  auto parsed = platform::parseJSON(response.body);
  JSON reply = parsed && parsed->is_object() ? std::move(*parsed) : JSON::object();
  int status = static_cast<int>(response.statusCode);
  if (status == 200) return reply;
  auto message =
      platform::stringMember(reply, "error").value_or("rclone returned " + std::to_string(status));
  throw RcloneError(status, RcloneError::withoutErrorPrefix(message));
}

namespace {

// Every byte but the unreserved ones and "/" as %XX: the engine decodes the path before it
// reads the fs string in brackets from it.
std::string servedPath(std::string_view text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string encoded;
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += digits[c >> 4];
      encoded += digits[c & 15];
    }
  }
  return encoded;
}

}  // namespace

void RcloneDaemon::readObject(const std::string& fs, const std::string& remote, int64_t offset,
                              std::optional<int64_t> length,
                              const std::function<bool(std::string_view)>& sink,
                              std::stop_token stop) {
  // The engine finds the end of the fs string at its first "]".
  if (fs.find(']') != std::string::npos)
    throw RcloneError(400, "The remote’s name can’t be read through the engine’s serving.");
  platform::URLRequest request;
  request.url = ensureStarted(stop) + servedPath("[" + fs + "]/" + remote);
  request.headers = {{"Authorization", authorization_}};
  if (offset > 0 || length) {
    auto range = "bytes=" + std::to_string(offset) + "-";
    if (length) range += std::to_string(offset + std::max<int64_t>(*length, 1) - 1);
    request.headers.emplace_back("Range", range);
  }
  // Reads of large files take as long as they take; a stop request ends them.
  request.timeout = 7 * 24 * 3600;
  request.maximumBodySize = 1 << 20;
  request.onBody = sink;
  auto response = session_.send(request, stop);
  int status = static_cast<int>(response.statusCode);
  if (status == 200 || status == 206) return;
  if (status == 416) return;  // the range begins at the end: nothing to read
  auto parsed = platform::parseJSON(response.body);
  auto message = parsed ? platform::stringMember(*parsed, "error") : std::nullopt;
  throw RcloneError(status, status == 404
                                ? "object not found"
                                : message.value_or("rclone returned " + std::to_string(status)));
}

JSON RcloneDaemon::callOnce(const std::string& command, const JSON& parameters, double timeout,
                            std::stop_token stop, LaunchNumber* answeredBy) {
  try {
    return send(command, parameters, timeout, stop, answeredBy);
  } catch (const RcloneError& error) {
    if (error.isAuthExpired()) {
      try {
        send("fscache/clear", JSON::object(), 10, stop);
      } catch (...) {
        // The caller hears of the expired sign-in either way.
      }
    }
    throw;
  }
}

JSON RcloneDaemon::call(const std::string& command, const JSON& parameters, double timeout,
                        std::stop_token stop) {
  return call(command, parameters, timeout, stop, nullptr);
}

JSON RcloneDaemon::callOnLaunch(const std::string& command, const JSON& parameters, double timeout,
                                LaunchNumber launch, std::stop_token stop) {
  return send(command, parameters, timeout, stop, nullptr, launch);
}

JSON RcloneDaemon::call(const std::string& command, const JSON& parameters, double timeout,
                        std::stop_token stop, LaunchNumber* answeredBy) {
  refuseMisreadValues(command, parameters, [&](const std::string& asked, const JSON& body) {
    return call(asked, body, timeout, stop);
  });
  try {
    return callOnce(command, parameters, timeout, stop, answeredBy);
  } catch (const platform::URLError& error) {
    if (!isLostEngine(error)) throw;
    // An engine that could not read its configuration file ends; a new one would too.
    throwConfigurationProblem(std::chrono::milliseconds(0));
  }
  // The engine has gone or stopped answering on its port: a new one answers the retry.
  this->stop();
  try {
    return callOnce(command, parameters, timeout, stop, answeredBy);
  } catch (const platform::URLError& error) {
    // The engine's last words may still be on their way from its standard error.
    if (isLostEngine(error)) throwConfigurationProblem(std::chrono::milliseconds(1000));
    throw;
  }
}

}  // namespace tarnwick
