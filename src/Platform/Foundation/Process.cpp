#include "Platform/Foundation/Process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace tarnwick::platform {

struct Process::State {
  Configuration configuration;
  pid_t pid = -1;
  int stdinWrite = -1;
  int stderrRead = -1;

  mutable std::mutex mutex;
  mutable std::condition_variable ended;
  bool reaped = false;  // the pid is no longer ours: never signal it again
  bool callbackDone = false;
  std::optional<int> status;

  std::thread reader;
  std::thread waiter;

  void readStandardError() {
    std::string buffer(64 * 1024, '\0');
    for (;;) {
      ssize_t count = ::read(stderrRead, buffer.data(), buffer.size());
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) break;
      if (configuration.onStandardError)
        configuration.onStandardError(std::string_view(buffer.data(), size_t(count)));
    }
    ::close(stderrRead);
  }

  void waitForExit() {
    // Wait without reaping first: until the pid is reaped, terminate() cannot hit a stranger
    // that was given the same number.
    siginfo_t info{};
    while (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    int raw = 0;
    {
      std::lock_guard lock(mutex);
      while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
      }
      reaped = true;
      status = WIFSIGNALED(raw) ? WTERMSIG(raw) : WEXITSTATUS(raw);
    }
    if (configuration.onTermination) configuration.onTermination(*status);
    {
      std::lock_guard lock(mutex);
      callbackDone = true;
    }
    ended.notify_all();
  }
};

namespace {

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (auto& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

void closeIfOpen(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

Process::Process(Token, std::shared_ptr<State> state) : state_(std::move(state)) {}

std::shared_ptr<Process> Process::run(Configuration configuration) {
  auto state = std::make_shared<State>();
  state->configuration = std::move(configuration);

  int input[2], error[2];
  if (::pipe2(input, O_CLOEXEC) != 0)
    throw ProcessError(errno, std::string("Could not create a pipe: ") + std::strerror(errno));
  if (::pipe2(error, O_CLOEXEC) != 0) {
    int code = errno;
    ::close(input[0]);
    ::close(input[1]);
    throw ProcessError(code, std::string("Could not create a pipe: ") + std::strerror(code));
  }
  int inputRead = input[0], errorWrite = error[1];
  state->stdinWrite = input[1];
  state->stderrRead = error[0];

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inputRead, STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, errorWrite, STDERR_FILENO);

  // The child starts with default signal handling and nothing blocked, whatever we ignore.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int signal : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&defaults, signal);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // Its own process group, so terminate() reaches whatever it started too, even a child it
  // has not yet arranged to stop itself.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::string path = state->configuration.executable.string();
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), state->configuration.arguments.begin(),
              state->configuration.arguments.end());
  std::vector<std::string> envp = state->configuration.environment;
  auto argvPointers = pointers(argv);
  auto envPointers = pointers(envp);

  pid_t pid = -1;
  int result = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argvPointers.data(),
                             envPointers.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(inputRead);
  ::close(errorWrite);
  if (result != 0) {
    closeIfOpen(state->stdinWrite);
    closeIfOpen(state->stderrRead);
    throw ProcessError(result, "Could not start " + path + ": " + std::strerror(result));
  }
  state->pid = pid;
  state->reader = std::thread([state] { state->readStandardError(); });
  state->waiter = std::thread([state] { state->waitForExit(); });
  return std::make_shared<Process>(Token{}, state);
}

Process::~Process() {
  closeStandardInput();
  for (std::thread* thread : {&state_->reader, &state_->waiter}) {
    if (!thread->joinable()) continue;
    if (thread->get_id() == std::this_thread::get_id())
      thread->detach();
    else
      thread->join();
  }
}

pid_t Process::processIdentifier() const {
  return state_->pid;
}

bool Process::isRunning() const {
  std::lock_guard lock(state_->mutex);
  return !state_->reaped;
}

std::optional<int> Process::terminationStatus() const {
  std::lock_guard lock(state_->mutex);
  return state_->status;
}

void Process::waitUntilExit() const {
  std::unique_lock lock(state_->mutex);
  state_->ended.wait(lock, [this] { return state_->callbackDone; });
}

void Process::terminate() {
  std::lock_guard lock(state_->mutex);
  // The whole group: the child and everything it started. The group's number cannot be handed
  // to another process while any member lives, so this never reaches a stranger, also after
  // the child itself has been reaped.
  ::kill(-state_->pid, SIGTERM);
}

void Process::closeStandardInput() {
  std::lock_guard lock(state_->mutex);
  closeIfOpen(state_->stdinWrite);
}

}  // namespace tarnwick::platform
