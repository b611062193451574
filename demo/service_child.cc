#include "demo/service_child.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace ps::demo {
namespace {

// Sanitizer settings pass through, so that the test build's checks reach
// the service too.
constexpr const char* kPassedThrough[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"};

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void exec_service(const char* executable, const char* directory, char* const envp[]) {
  // A shell starts background jobs with SIGINT ignored, and an ignored
  // signal stays ignored across exec: the service gets the defaults back.
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::signal(signal, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // The service must not outlive a demo that was killed outright.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::chdir(directory) != 0) ::_exit(126);
  char* const argv[] = {const_cast<char*>(executable), nullptr};
  ::execve(executable, argv, envp);
  ::_exit(127);
}

}  // namespace

ServiceChild::ServiceChild(const std::string& executable, const std::string& directory,
                           const std::string& entry_code) {
  std::vector<std::string> environment{"ENTRY_CODE=" + entry_code};
  for (const char* name : kPassedThrough) {
    if (const char* value = std::getenv(name))
      environment.push_back(std::string(name) + "=" + value);
  }
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ == 0) exec_service(executable.c_str(), directory.c_str(), envp.data());
  if (pid_ < 0) throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
}

ServiceChild::~ServiceChild() { stop(); }

std::optional<int> ServiceChild::ended() {
  if (!status_) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
  }
  return status_;
}

void ServiceChild::stop() {
  if (ended()) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = status;
}

bool accepts_connections(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

std::string describe_wait_status(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  return "was killed by signal " + std::to_string(WTERMSIG(status));
}

}  // namespace ps::demo
