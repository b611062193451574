// The accept loop's real-time priority: taken for the calling thread alone
// where the process may (CAP_SYS_NICE, or an RLIMIT_RTPRIO of at least 1),
// given back when it goes, and silently skipped where it is refused; in the
// running service only the accept loop's thread holds it.
#include "service/accept_priority.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "service/blackbox_fixture.h"

namespace ps::test {
namespace {

struct Policy {
  int policy = -1;
  int priority = -1;
  bool operator==(const Policy&) const = default;
};

Policy policy_of(pthread_t thread) {
  Policy read;
  sched_param param{};
  if (::pthread_getschedparam(thread, &read.policy, &param) == 0) {
    read.priority = param.sched_priority;
  }
  return read;
}

// Capabilities are per thread at the system call: these change the calling
// thread's alone.
bool has_sys_nice() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_SYS_NICE / 32].effective & (1u << (CAP_SYS_NICE % 32))) != 0;
}

bool drop_sys_nice() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  data[CAP_SYS_NICE / 32].effective &= ~(1u << (CAP_SYS_NICE % 32));
  return ::syscall(SYS_capset, &header, data) == 0;
}

rlimit rtprio_limit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_RTPRIO, &limit);
  return limit;
}

bool may_take_priority() {
  return has_sys_nice() || rtprio_limit().rlim_cur >= ACCEPT_LOOP_RT_PRIORITY;
}

// Runs `body` on a thread of its own, so that nothing it does to its thread
// outlives it.
void on_own_thread(const std::function<void()>& body) { std::thread(body).join(); }

TEST(AcceptPriorityTest, TakenForTheCallingThreadAloneAndGivenBackWhenItGoes) {
  if (!may_take_priority()) GTEST_SKIP() << "neither CAP_SYS_NICE nor RLIMIT_RTPRIO here";
  const pthread_t starter = ::pthread_self();
  const Policy starter_before = policy_of(starter);
  on_own_thread([&] {
    const Policy before = policy_of(::pthread_self());
    {
      const AcceptPriority priority;
      EXPECT_TRUE(priority.taken());
      EXPECT_EQ(policy_of(::pthread_self()), (Policy{SCHED_FIFO, ACCEPT_LOOP_RT_PRIORITY}));
      EXPECT_EQ(policy_of(starter), starter_before) << "another thread is left as it was";
    }
    EXPECT_EQ(policy_of(::pthread_self()), before);
  });
}

TEST(AcceptPriorityTest, RefusedLeavesTheThreadAsItWas) {
  const rlimit saved = rtprio_limit();
  rlimit none = saved;
  none.rlim_cur = 0;  // lowering the soft limit needs no privilege
  ASSERT_EQ(::setrlimit(RLIMIT_RTPRIO, &none), 0);
  on_own_thread([] {
    ASSERT_TRUE(drop_sys_nice());
    const Policy before = policy_of(::pthread_self());
    const AcceptPriority priority;
    EXPECT_FALSE(priority.taken());
    EXPECT_EQ(policy_of(::pthread_self()), before);
  });
  ASSERT_EQ(::setrlimit(RLIMIT_RTPRIO, &saved), 0);
}

// The scheduling policy of each thread of `pid`, from /proc (the field after
// the name's closing parenthesis, 39 fields on). A thread that ends while
// they are read is left out.
std::vector<std::pair<pid_t, int>> thread_policies(pid_t pid) {
  std::vector<std::pair<pid_t, int>> policies;
  const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
  for (const auto& task : fs::directory_iterator(tasks)) {
    const int fd = ::open((task.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char text[1024];
    const ssize_t length = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (length <= 0) continue;
    const std::string stat(text, static_cast<std::size_t>(length));
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 0; i < 39 && fields >> field; ++i) {
    }
    policies.emplace_back(std::stoi(task.path().filename().string()), std::stoi(field));
  }
  return policies;
}

TEST_F(BlackboxTest, OnlyTheAcceptLoopsThreadRunsAtRealTimePriority) {
  make_complete_setup();
  std::unique_ptr<ChildProcess> service = start_listening();
  // A connection answered: the accept loop has begun.
  EXPECT_TRUE(is_switching(raw_upgrade(kBlackboxPort, code_target())));
  // The service inherits this process's capabilities and limits.
  const int expected_main = may_take_priority() ? SCHED_FIFO : SCHED_OTHER;
  const auto policies = thread_policies(service->pid());
  EXPECT_GT(policies.size(), 2u);
  for (const auto& [tid, policy] : policies) {
    EXPECT_EQ(policy, tid == service->pid() ? expected_main : SCHED_OTHER) << "thread " << tid;
  }
  service->kill();
}

}  // namespace
}  // namespace ps::test
