// Runs a real executable as a child process for black-box tests: its whole
// environment, each standard stream captured, closed, on /dev/null or a
// pipe whose reader has gone, and resource limits of its own.
// Output is captured by one thread per stream while the child runs.
//
// One test thread drives a ChildProcess; the captured text may be read at
// any time. The destructor kills and reaps a child that still runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ps::test {

enum class StreamSetup {
  kCapture,     // a pipe read by the test
  kNull,        // /dev/null
  kClosed,      // no descriptor at all when the program starts
  kBrokenPipe,  // a pipe whose read end is closed: writes fail with EPIPE
};

// One resource limit (RLIMIT_NOFILE, RLIMIT_STACK, ...) set in the child,
// soft and hard alike, unless a lower soft limit is given.
struct ResourceLimit {
  int resource;
  unsigned long value;
  unsigned long soft = 0;  // when above 0, the soft limit; `value` is then the hard one
};

struct ProcessOptions {
  std::string executable;
  std::vector<std::string> arguments;    // after the program name
  std::vector<std::string> environment;  // the child's whole environment, "NAME=value"
  StreamSetup stdin_setup = StreamSetup::kNull;
  StreamSetup stdout_setup = StreamSetup::kCapture;
  StreamSetup stderr_setup = StreamSetup::kCapture;
  std::vector<ResourceLimit> limits;
  // The child leads a process group of its own (its id is the child's pid),
  // so that a test can signal it and everything it starts at once; and it is
  // killed when the thread that started it ends (a test killed on timeout).
  bool new_process_group = false;
};

struct ExitStatus {
  bool exited = false;  // false: ended by a signal
  int code = 0;         // exit status, or the signal number
};

// "NAME=value" for each of `names` that is set in this process, so that
// sanitizer options reach the child.
std::vector<std::string> inherited_environment(const std::vector<std::string>& names);

class ChildProcess {
 public:
  // Starts the child; throws std::runtime_error when it cannot be started.
  explicit ChildProcess(const ProcessOptions& options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The exit status once the child has ended, or none when it still runs
  // after `timeout`. After an end, the captured output is complete.
  std::optional<ExitStatus> wait_for_exit(std::chrono::milliseconds timeout);
  // True while the child has not ended (it is reaped when it has).
  bool running();
  // SIGKILL, then reaps it and completes the captured output.
  void kill();

  // Waits until the captured standard output holds at least `size` bytes
  // (or the stream ended); gives whether it does.
  bool wait_for_stdout_size(std::size_t size, std::chrono::milliseconds timeout);

  std::string stdout_text() const;
  std::string stderr_text() const;

 private:
  struct Capture {
    mutable std::mutex mutex;
    std::condition_variable grown;
    std::string text;
    bool ended = false;
    std::thread reader;
  };
  static void read_until_end(int fd, Capture& capture);
  void finish_captures();

  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  Capture stdout_;
  Capture stderr_;
};

// Connects to 127.0.0.1:`port` until a connection succeeds or `timeout`
// passes, closing each probe at once; gives whether one succeeded.
bool wait_for_listener(unsigned short port, std::chrono::milliseconds timeout,
                       ChildProcess* child_that_must_run = nullptr);

}  // namespace ps::test
