/*
 * Starts a child with fork and execve, building every argv, envp and pipe in the parent first.
 * Between fork and exec the child then only rearranges descriptors, sets limits and execs, exiting
 * with 126 when setup fails and 127 when execve fails. The parent keeps the read end of each
 * captured pipe and hands it to a reader thread, which appends into a Capture under its mutex and
 * signals its condition variable. wait_for_exit polls waitpid, caches the status, then joins the
 * readers; running(), kill() and the destructor are built on it.
 */
#include "support/process_runner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace ps::test {
namespace {

struct Pipe {
  int read_end = -1;
  int write_end = -1;
};

Pipe make_pipe() {
  int fds[2];
  // O_CLOEXEC keeps these ends out of other children. dup2 in the child makes copies at 0–2
  // without the flag, so only those copies survive execve.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  return Pipe{fds[0], fds[1]};
}

void close_if_open(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// What the child puts at one standard descriptor; -1 means "open
// /dev/null" or "close", by `setup`.
struct ChildStream {
  StreamSetup setup;
  int source = -1;
};

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void exec_child(const ChildStream (&streams)[3], const char* executable,
                             char* const argv[], char* const envp[],
                             const std::vector<ResourceLimit>& limits, bool new_process_group) {
  if (new_process_group) {
    // setpgid(0, 0) makes the child lead a group numbered by its own pid. PR_SET_PDEATHSIG sends
    // it SIGKILL when the thread that forked it ends.
    if (::setpgid(0, 0) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ::_exit(126);
  }
  for (int fd = 0; fd < 3; ++fd) {
    const ChildStream& stream = streams[fd];
    if (stream.setup == StreamSetup::kCapture || stream.setup == StreamSetup::kBrokenPipe) {
      if (::dup2(stream.source, fd) < 0) ::_exit(126);
    } else if (stream.setup == StreamSetup::kNull) {
      int null_fd = ::open("/dev/null", O_RDWR);
      if (null_fd < 0 || ::dup2(null_fd, fd) < 0) ::_exit(126);
      // When open already returned fd itself, there is nothing extra to close.
      if (null_fd != fd) ::close(null_fd);
    }
  }
  // This runs after every dup2, so each slot marked kClosed has no descriptor when execve runs.
  for (int fd = 0; fd < 3; ++fd) {
    if (streams[fd].setup == StreamSetup::kClosed) ::close(fd);
  }
  // Nothing of the test process leaks into the child's descriptor count.
  ::close_range(3, ~0U, 0);
  for (const ResourceLimit& limit : limits) {
    // The hard limit is value, and the soft limit is soft when set. {RLIMIT_NOFILE, 64} gives
    // 64/64; adding soft 32 gives a soft 32 under a hard 64.
    rlimit value{limit.soft > 0 ? limit.soft : limit.value, limit.value};
    if (::setrlimit(static_cast<__rlimit_resource>(limit.resource), &value) != 0) ::_exit(126);
  }
  ::execve(executable, argv, envp);
  ::_exit(127);
}

}  // namespace

std::vector<std::string> inherited_environment(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& name : names) {
    if (const char* value = std::getenv(name.c_str())) out.push_back(name + "=" + value);
  }
  return out;
}

ChildProcess::ChildProcess(const ProcessOptions& options) {
  const StreamSetup setups[3] = {options.stdin_setup, options.stdout_setup, options.stderr_setup};
  Pipe pipes[3];
  ChildStream streams[3];
  for (int fd = 0; fd < 3; ++fd) {
    streams[fd].setup = setups[fd];
    // Only standard output and error have a Capture to read into.
    if (setups[fd] == StreamSetup::kCapture && fd == 0) {
      throw std::runtime_error("standard input cannot be captured");
    }
    if (setups[fd] == StreamSetup::kCapture || setups[fd] == StreamSetup::kBrokenPipe) {
      pipes[fd] = make_pipe();
      streams[fd].source = pipes[fd].write_end;
      // The read end is closed before fork, so neither process holds a reader and the child's
      // writes fail with EPIPE.
      if (setups[fd] == StreamSetup::kBrokenPipe) close_if_open(pipes[fd].read_end);
    }
  }

  // Copies owned by this frame supply the mutable char* arrays. They are built before fork so the
  // child allocates nothing; argv[0] is the executable path.
  std::vector<std::string> env_strings = options.environment;
  std::vector<char*> envp;
  for (std::string& entry : env_strings) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string executable = options.executable;
  std::vector<std::string> arguments = options.arguments;
  std::vector<char*> argv{executable.data()};
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ == 0) {
    exec_child(streams, executable.c_str(), argv.data(), envp.data(), options.limits,
               options.new_process_group);
  }
  // errno is saved at once, before setpgid or close can overwrite it.
  int fork_error = errno;
  // Set from both sides, so that the group exists before either goes on.
  if (pid_ > 0 && options.new_process_group) ::setpgid(pid_, pid_);
  // The parent must drop its write ends; otherwise the readers would never see end of file after
  // the child exits.
  for (Pipe& pipe : pipes) close_if_open(pipe.write_end);
  if (pid_ < 0) {
    for (Pipe& pipe : pipes) close_if_open(pipe.read_end);
    throw std::runtime_error(std::string("fork failed: ") + std::strerror(fork_error));
  }
  Capture* captures[3] = {nullptr, &stdout_, &stderr_};
  for (int fd = 1; fd < 3; ++fd) {
    if (setups[fd] == StreamSetup::kCapture) {
      int read_end = pipes[fd].read_end;
      captures[fd]->reader =
          std::thread([read_end, capture = captures[fd]] { read_until_end(read_end, *capture); });
    } else {
      // Streams that are not captured count as ended, so wait_for_stdout_size returns at once
      // instead of waiting out its timeout.
      captures[fd]->ended = true;
    }
  }
}

ChildProcess::~ChildProcess() {
  // Kills and reaps a child that still runs, then joins the readers so no thread outlives its
  // Capture.
  if (running()) kill();
  finish_captures();
}

void ChildProcess::read_until_end(int fd, Capture& capture) {
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    std::lock_guard lock(capture.mutex);
    // End of file and a read error both end the capture, and waiters are woken so they stop
    // waiting.
    if (got <= 0) {
      capture.ended = true;
      capture.grown.notify_all();
      break;
    }
    capture.text.append(buffer, static_cast<std::size_t>(got));
    capture.grown.notify_all();
  }
  ::close(fd);
}

void ChildProcess::finish_captures() {
  for (Capture* capture : {&stdout_, &stderr_}) {
    if (capture->reader.joinable()) capture->reader.join();
  }
}

std::optional<ExitStatus> ChildProcess::wait_for_exit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // A cached status skips waitpid, and a timeout of 0 checks only once. WNOHANG makes waitpid
  // return 0 while the child runs, which is polled every 5 ms.
  while (!status_) {
    int raw = 0;
    pid_t got = ::waitpid(pid_, &raw, WNOHANG);
    if (got == pid_) {
      status_ =
          WIFEXITED(raw) ? ExitStatus{true, WEXITSTATUS(raw)} : ExitStatus{false, WTERMSIG(raw)};
      break;
    }
    if (got < 0 && errno != EINTR) throw std::runtime_error("waitpid failed");
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Joins the readers, which end once every write end of their pipes is closed, so the captured
  // text is complete.
  finish_captures();
  return status_;
}

bool ChildProcess::running() { return !wait_for_exit(std::chrono::milliseconds(0)).has_value(); }

void ChildProcess::kill() {
  if (status_) return;
  ::kill(pid_, SIGKILL);
  // SIGKILL cannot be caught or ignored, so the hour is only an outer bound on reaping.
  wait_for_exit(std::chrono::hours(1));
}

bool ChildProcess::wait_for_stdout_size(std::size_t size, std::chrono::milliseconds timeout) {
  std::unique_lock lock(stdout_.mutex);
  stdout_.grown.wait_for(lock, timeout,
                         [&] { return stdout_.text.size() >= size || stdout_.ended; });
  // The size is rechecked after the wait, so a stream that ended shorter than size gives false.
  return stdout_.text.size() >= size;
}

std::string ChildProcess::stdout_text() const {
  std::lock_guard lock(stdout_.mutex);
  return stdout_.text;
}

std::string ChildProcess::stderr_text() const {
  std::lock_guard lock(stderr_.mutex);
  return stderr_.text;
}

bool wait_for_listener(unsigned short port, std::chrono::milliseconds timeout,
                       ChildProcess* child_that_must_run) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // A child that has exited is reaped here and ends the wait at once, instead of probing until
    // the timeout.
    if (child_that_must_run != nullptr && !child_that_must_run->running()) return false;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A socket that cannot be created ends the wait as a failure rather than being retried.
    if (fd < 0) return false;
    bool connected =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (connected) return true;
    // Refused connects on loopback return quickly, so the 20 ms sleep sets the polling pace.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace ps::test
