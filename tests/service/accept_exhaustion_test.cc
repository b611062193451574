// A client cannot end the service by using up its descriptors: the accept
// loop waits and goes on once descriptors are free again.
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "service/blackbox_fixture.h"

namespace ps::test {
namespace {

constexpr unsigned long kDescriptorLimit = 64;
// More connections than the service has descriptors; fewer than the
// listener's backlog adds, so every one of them completes its TCP handshake.
constexpr int kFloodConnections = 100;

std::size_t open_descriptors(pid_t pid) {
  std::error_code ec;
  std::size_t count = 0;
  for (fs::directory_iterator it(fs::path("/proc") / std::to_string(pid) / "fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    ++count;
  }
  return count;
}

TEST_F(BlackboxTest, RunningOutOfDescriptorsDoesNotEndTheService) {
#if defined(__SANITIZE_ADDRESS__)
  // The undefined-behaviour checker of the sanitizer build tests whether a
  // vtable is readable through a pipe that it opens; with no descriptor left
  // that fails, and it reports each object it then looks at.
  GTEST_SKIP() << "the sanitizer runtime needs free descriptors of its own";
#endif
  make_complete_setup();
  ProcessOptions options = service_options();
  options.limits.push_back({RLIMIT_NOFILE, kDescriptorLimit});
  auto service = start_listening(options);
  ASSERT_TRUE(service->running());

  std::vector<int> clients;
  for (int i = 0; i < kFloodConnections; ++i) {
    int fd = connect_loopback(kBlackboxPort);
    ASSERT_GE(fd, 0) << "connection " << i << ": " << std::strerror(errno)
                     << "; service stderr: " << service->stderr_text();
    clients.push_back(fd);
  }
  // The service reaches its limit, so its accepts fail with EMFILE.
  auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (open_descriptors(service->pid()) < kDescriptorLimit &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(open_descriptors(service->pid()), kDescriptorLimit);
  // Several pauses of the accept loop go by while the limit holds.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(service->running()) << service->stderr_text();

  for (int fd : clients) ::close(fd);
  // The queued connections are accepted, find their client gone and close;
  // a new client is then served as usual.
  std::string answer;
  deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (!is_switching(answer) && std::chrono::steady_clock::now() < deadline) {
    answer = raw_upgrade(kBlackboxPort, code_target());
  }
  EXPECT_TRUE(is_switching(answer)) << answer;
  EXPECT_TRUE(service->running());
  EXPECT_EQ(service->stdout_text().find('\n'), service->stdout_text().size() - 1);
}

}  // namespace
}  // namespace ps::test
