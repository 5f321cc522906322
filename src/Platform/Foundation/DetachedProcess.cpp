/*
 * Starts programs in a session of their own and sees to their end. A pid from spawn has to be
 * reaped once, either by waitForExit, which does so on every way out, or by reapInBackground.
 * Killing relies on the child leading its own process group, which spawn arranges, so that the pid
 * also names the group. The search for programs and the choice of environment entries stand apart
 * and prepare what spawn is given.
 */
#include "Platform/Foundation/DetachedProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/Process.h"

namespace tarnwick::platform {

namespace {

// Owns one descriptor and closes it when it goes out of scope, which covers the throws in spawn
// and waitForExit. A negative number means none and is left alone.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Folds a wait status into one number: an exit with 3 gives 3, an end by SIGKILL (9) gives 137.
int statusOf(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return 255;
}

// The negative pid addresses the whole group; the second call reaches the child even if it leads
// no group. Call it before reap, since the pid may belong to another process afterwards.
void killGroup(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

// Blocks until the child ends, starting again when a signal interrupts the wait. 255 also stands
// for a failed wait, such as for a child already reaped.
int reap(pid_t pid) {
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0) {
    if (errno != EINTR) return 255;
  }
  return statusOf(raw);
}

}  // namespace

pid_t DetachedProcess::spawn(const std::filesystem::path& executable,
                             const std::vector<std::string>& arguments,
                             const std::vector<std::string>& environment,
                             const std::optional<std::string>& input) {
  std::vector<std::string> argvStorage{executable.string()};
  argvStorage.insert(argvStorage.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // These pointers lead into argvStorage, which must not grow or go away before posix_spawn
  // returns. The same holds for envStorage below.
  for (auto& argument : argvStorage) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStorage = environment;
  std::vector<char*> envp;
  for (auto& entry : envStorage) envp.push_back(entry.data());
  envp.push_back(nullptr);

  // Both ends close on exec, so the child keeps only the copy made as its standard input. If it
  // also held the write end, it would never see the end of its input.
  int pipeFds[2] = {-1, -1};
  if (input && ::pipe2(pipeFds, O_CLOEXEC) != 0)
    throw ProcessError(errno, "A pipe could not be made: " + std::string(std::strerror(errno)));
  FileDescriptor readEnd(pipeFds[0]), writeEnd(pipeFds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input)
    posix_spawn_file_actions_adddup2(&actions, readEnd.get(), 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults, none;
  sigemptyset(&defaults);
  // Ignored signals and the signal mask pass to a new program. Both are reset, so that the child
  // can be ended by these signals whatever this process has set for itself.
  for (int signal : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&defaults, signal);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &none);
  // Its own session: it leads the process group that a time limit kills, and a terminal's
  // signals meant for us never reach it.
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = 0;
  int result =
      ::posix_spawn(&pid, executable.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (result != 0)
    throw ProcessError(
        result, "“" + executable.string() + "” could not be started: " + std::strerror(result));
  // The child has its own copy. With ours closed, a write fails once no reader is left, instead of
  // blocking on a full pipe.
  readEnd.reset();

  if (input) {
    // A child that stops reading must not kill us with SIGPIPE; MSG_NOSIGNAL is for sockets
    // only, so the signal is blocked on this thread while writing.
    sigset_t pipeSignal, previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    std::size_t written = 0;
    while (written < input->size()) {
      auto n = ::write(writeEnd.get(), input->data() + written, input->size() - written);
      if (n < 0 && errno == EINTR) continue;
      // Giving up here is not an error for the caller: a child may end or close its input before
      // it has read everything.
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    // Closing the pipe is what tells the child that its input is complete.
    writeEnd.reset();
    timespec zero{0, 0};
    // A write to a closed pipe leaves SIGPIPE pending on this thread. It is taken off without
    // waiting, before the old mask returns, or unblocking would deliver it.
    while (sigtimedwait(&pipeSignal, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  return pid;
}

std::optional<int> DetachedProcess::waitForExit(pid_t pid, std::chrono::milliseconds timeLimit,
                                                std::stop_token stop) {
  // A pidfd becomes readable when the process ends, so one poll can wait for the child, the stop
  // request and the time limit together.
  FileDescriptor pidFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  FileDescriptor wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (pidFd.get() < 0 || wake.get() < 0) {
    // Without a pidfd there is no bounded wait: end the child rather than wait unbounded.
    killGroup(pid);
    reap(pid);
    return std::nullopt;
  }
  // Runs on the thread that asks to stop, or at once here if that has already happened. Declared
  // after `wake`, it is destroyed first, so the callback never writes to a closed descriptor.
  std::stop_callback onStop(stop, [&wake] {
    uint64_t one = 1;
    [[maybe_unused]] auto ignored = ::write(wake.get(), &one, sizeof one);
  });

  auto deadline = std::chrono::steady_clock::now() + timeLimit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Whole milliseconds only: with less than one left, the time counts as up. A limit of zero
    // kills the child without polling.
    if (left.count() <= 0) break;
    pollfd fds[2] = {{pidFd.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 60'000)));
    if (ready < 0 && errno != EINTR) break;
    // Looked at before the child's end: if both have come, the call throws and the exit status is
    // lost.
    if (stop.stop_requested()) {
      killGroup(pid);
      reap(pid);
      throw CancellationError();
    }
    if (ready > 0 && (fds[0].revents & POLLIN)) {
      // The decoder's helpers (if any) go with it.
      ::kill(-pid, SIGKILL);
      // Reaping comes after the group is killed: until then the ended child keeps its pid, and no
      // other process can have taken the number.
      return reap(pid);
    }
  }
  killGroup(pid);
  reap(pid);
  return std::nullopt;
}

void DetachedProcess::reapInBackground(pid_t pid) {
  try {
    // The thread holds a copy of the pid and nothing of the caller's. Do not also pass that pid to
    // waitForExit, as only one of them can collect the child.
    std::thread([pid] { reap(pid); }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the child stays a zombie until this process ends.
  }
}

std::optional<std::filesystem::path> DetachedProcess::findProgram(
    const std::vector<std::string>& names, const std::string& path) {
  // Names outrank folders: the first name in the last folder wins over the second name in the
  // first folder.
  for (const auto& name : names) {
    std::size_t start = 0;
    while (start <= path.size()) {
      auto end = path.find(':', start);
      if (end == std::string::npos) end = path.size();
      auto folder = path.substr(start, end - start);
      // Steps past the colon, or past the end of the text to finish the loop: in “/usr/bin:/bin”
      // (13 characters) start goes 0, 9, 14.
      start = end + 1;
      // An empty entry in a PATH means the current folder. It is skipped like relative ones, so
      // the result doesn't depend on where the program was started.
      if (folder.empty() || folder.front() != '/') continue;
      auto candidate = std::filesystem::path(folder) / name;
      std::error_code error;
      if (std::filesystem::is_regular_file(candidate, error) &&
          ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
  }
  return std::nullopt;
}

std::vector<std::string> DetachedProcess::inheritedEnvironment(
    const std::vector<std::string>& names) {
  // A variable set to nothing is passed on as “NAME=”; an unset one is left out.
  std::vector<std::string> entries;
  for (const auto& name : names)
    if (const char* value = std::getenv(name.c_str())) entries.push_back(name + "=" + value);
  return entries;
}

}  // namespace tarnwick::platform
