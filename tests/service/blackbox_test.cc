// The real executable, started as the deployment starts it: its standard
// output, error texts and exit statuses.
#include <sys/resource.h>

#include <cerrno>
#include <thread>

#include "core/os_error.h"
#include "service/blackbox_fixture.h"
#include "service/standard_streams.h"
#include "support/http_server.h"

namespace ps::test {
namespace {

using std::chrono::milliseconds;

TEST_F(BlackboxTest, PrintsExactlyTheStartupLineAndNothingElse) {
  make_complete_setup();
  // The exchange's stand-in; its requests show how far synchronisation got.
  HttpServer exchange([](const RecordedRequest&) { return ScriptedReply::ok("[]"); }, std::nullopt,
                      kBlackboxExchangePort);
  auto service = start_listening();
  // A client and a whole synchronisation cycle (its pause is 1 s here) come
  // and go; none of it may print anything. A request of the second cycle
  // shows that the first has ended, its store work included.
  EXPECT_TRUE(is_switching(raw_upgrade(kBlackboxPort, code_target())));
  // The first cycle is taken to make EXCHANGE_FED_SYMBOLS.size() requests, so one request beyond
  // that count belongs to the second cycle. With two fed symbols, the third request ends the wait.
  // The deadline bounds the loop at kStartTimeout.
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (exchange.requests().size() <= EXCHANGE_FED_SYMBOLS.size() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_GT(exchange.requests().size(), EXCHANGE_FED_SYMBOLS.size())
      << "no second synchronisation cycle began; stderr: " << service->stderr_text();
  // The service must still be running here. An exit during the cycle would otherwise go unnoticed,
  // because the output checks below would still hold.
  ASSERT_TRUE(service->running());
  service->kill();
  EXPECT_EQ(service->stdout_text(), STARTUP_LINE);
  EXPECT_EQ(service->stderr_text(), "");
}

TEST_F(BlackboxTest, MissingOwnStoreIsCreated) {
  make_complete_setup();
  // The own store is not part of the complete setup. Since start_listening returns only once the
  // listener takes connections, the store must be created before the listener is up. CURRENT shows
  // that a RocksDB store, not merely a directory, was made.
  ASSERT_FALSE(fs::exists(own_store_dir()));
  auto service = start_listening();
  EXPECT_TRUE(fs::exists(own_store_dir() / "CURRENT"));
  EXPECT_TRUE(service->running());
}

// Only the tick ring exists. Opening the missing sibling store leaves kline_db behind as an empty
// directory, and own_db never appears, so the sibling store is opened before the own store.
TEST_F(BlackboxTest, MissingSiblingStoreEndsStartupAndLeavesItsEmptyDirectory) {
  make_tick_ring();
  ChildProcess service(service_options());
  ExitStatus status = run_to_exit(service);
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 1);
  EXPECT_EQ(service.stdout_text(), STARTUP_LINE);
  std::string error = service.stderr_text();
  // rfind from position 0 can match only at the start, so it returns 0 exactly when the text is a
  // prefix.
  EXPECT_EQ(error.rfind("Error: Error { message: \"", 0), 0u) << error;
  EXPECT_TRUE(error.ends_with(" }\n")) << error;
  // The first line feed being the last character means the report is a single line.
  EXPECT_EQ(error.find('\n'), error.size() - 1) << error;
  EXPECT_TRUE(is_empty_directory(kline_store_dir()));
  EXPECT_FALSE(fs::exists(own_store_dir()));
}

// The exit status is 101, not the 1 of a start-up error, and the report carries EPIPE. All three
// store directories are absent, so standard output is written and fails before any store is
// touched.
TEST_F(BlackboxTest, StandardOutputWithoutReaderIsAFaultBeforeAnyFileIsOpened) {
  make_tick_ring();  // no store directory yet: the service would create them
  ProcessOptions options = service_options();
  options.stdout_setup = StreamSetup::kBrokenPipe;
  ChildProcess service(options);
  ExitStatus status = run_to_exit(service);
  EXPECT_TRUE(status.exited) << "ended by signal " << status.code;
  EXPECT_EQ(status.code, 101);
  std::string report = service.stderr_text();
  EXPECT_NE(report.find("standard output"), std::string::npos) << report;
  EXPECT_NE(report.find(os_error_debug_form(EPIPE)), std::string::npos) << report;
  EXPECT_FALSE(fs::exists(kline_store_dir()));
  EXPECT_FALSE(fs::exists(kline_secondary_dir()));
  EXPECT_FALSE(fs::exists(own_store_dir()));
}

TEST_F(BlackboxTest, RuntimeThatCannotBeBuiltIsAFault) {
  // New threads take the stack limit as their stack size; 2^48 bytes is more
  // than a process's whole address space, so no worker thread can start.
  make_complete_setup();
  ProcessOptions options = service_options();
  // 1ul << 48 is 281474976710656 bytes, that is 256 TiB.
  options.limits.push_back({RLIMIT_STACK, 1ul << 48});
  ChildProcess service(options);
  ExitStatus status = run_to_exit(service);
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 101);
  EXPECT_EQ(service.stderr_text().rfind("Failed building the Runtime: ", 0), 0u)
      << service.stderr_text();
  // Nothing reaches standard output, so the runtime is built before the start-up line is written.
  // The absent own store shows it is built before the stores too.
  EXPECT_EQ(service.stdout_text(), "");
  EXPECT_FALSE(fs::exists(own_store_dir()));
}

// Only the sibling store exists. The ENOENT error comes together with own_db/CURRENT, so the own
// store is opened before the tick file is read.
TEST_F(BlackboxTest, TickFileMissingEndsStartupAfterTheOwnStoreWasCreated) {
  make_sibling_store();
  ChildProcess service(service_options());
  ExitStatus status = run_to_exit(service);
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 1);
  EXPECT_EQ(service.stdout_text(), STARTUP_LINE);
  EXPECT_EQ(service.stderr_text(), error_line(os_error_debug_form(ENOENT)));
  EXPECT_TRUE(fs::exists(own_store_dir() / "CURRENT"));
}

TEST_F(BlackboxTest, TickFileTooShortEndsStartupNamingBothLengths) {
  make_sibling_store();
  // The ring is one byte below TICK_RING_MIN_BYTES.
  make_tick_ring(TICK_RING_MIN_BYTES - 1);
  ChildProcess service(service_options());
  ExitStatus status = run_to_exit(service);
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 1);
  std::string error = service.stderr_text();
  EXPECT_EQ(error.rfind("Error: ", 0), 0u) << error;
  // Both literals are matched as written. They differ by one, like the file's length and the
  // minimum it falls short of.
  EXPECT_NE(error.find("3200063"), std::string::npos) << error;
  EXPECT_NE(error.find("3200064"), std::string::npos) << error;
}

TEST_F(BlackboxTest, PortInUseEndsStartupWithTheSystemsError) {
  make_complete_setup();
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  // Earlier runs may leave connections in the time-wait state on the port;
  // a listener still refuses the service's bind, address reuse or not.
  int reuse = 1;
  ASSERT_EQ(::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kBlackboxPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // The service's bind must meet a listening socket; with that, address reuse does not let it
  // through.
  ASSERT_EQ(::listen(holder, 4), 0);

  ChildProcess service(service_options());
  // The holder stays open until the service has ended, so the port is taken for its whole
  // start-up.
  ExitStatus status = run_to_exit(service);
  ::close(holder);
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 1);
  EXPECT_EQ(service.stdout_text(), STARTUP_LINE);
  EXPECT_EQ(service.stderr_text(), error_line(os_error_debug_form(EADDRINUSE)));
  // The own store already exists, so it is opened before the listener is bound.
  EXPECT_TRUE(fs::exists(own_store_dir() / "CURRENT"));
}

TEST_F(BlackboxTest, RestartBindsWhileConnectionsOfTheLastRunLinger) {
  make_complete_setup();
  auto first = start_listening();
  // The service's side closes first when it is killed, so its end of this
  // connection stays in the time-wait state on the listener's port.
  int client = connect_loopback(kBlackboxPort);
  ASSERT_GE(client, 0);
  ASSERT_TRUE(is_switching(send_upgrade(client, code_target())));
  first->kill();
  // This drains until recv gives 0, when the killed service's close arrives, or -1 after the
  // socket's receive time limit. Only then is the client closed, so the service's side is the one
  // that closed first.
  char buffer[4096];
  while (::recv(client, buffer, sizeof buffer, 0) > 0) {
  }
  ::close(client);
  // The time-wait entry can appear shortly after the close, so it is polled for up to two seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!has_time_wait_on_port(kBlackboxPort) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  // Without a time-wait entry the restart below would prove nothing, so the test stops here rather
  // than passing.
  ASSERT_TRUE(has_time_wait_on_port(kBlackboxPort));

  auto second = start_listening();
  EXPECT_TRUE(second->running());
}

// Says which of the standard descriptors 0, 1 and 2 the child is started without.
struct ClosedStreamsCase {
  const char* name;
  bool stdin_closed;
  bool stdout_closed;
  bool stderr_closed;
};

// This lets gtest print a case by its name instead of its raw bytes.
void PrintTo(const ClosedStreamsCase& c, std::ostream* out) { *out << c.name; }

class ClosedStreamsTest : public BlackboxTest,
                          public ::testing::WithParamInterface<ClosedStreamsCase> {};

TEST_P(ClosedStreamsTest, StartsWithClosedStreamsOpenedOnDevNull) {
  const ClosedStreamsCase& c = GetParam();
  make_complete_setup();
  ProcessOptions options = service_options();
  if (c.stdin_closed) options.stdin_setup = StreamSetup::kClosed;
  if (c.stdout_closed) options.stdout_setup = StreamSetup::kClosed;
  if (c.stderr_closed) options.stderr_setup = StreamSetup::kClosed;
  auto service = start_listening(options);
  // The array is indexed by descriptor number, in the order 0, 1, 2.
  const bool closed[3] = {c.stdin_closed, c.stdout_closed, c.stderr_closed};
  for (int fd = 0; fd < 3; ++fd) {
    if (!closed[fd]) continue;
    // The link /proc/<pid>/fd/<n> names what the service's descriptor n refers to.
    fs::path link = fs::path("/proc") / std::to_string(service->pid()) / "fd" / std::to_string(fd);
    EXPECT_EQ(fs::read_symlink(link), "/dev/null") << "descriptor " << fd;
  }
  EXPECT_TRUE(is_switching(raw_upgrade(kBlackboxPort, code_target())));
  EXPECT_TRUE(service->running());
  // The start-up line can only be read back when standard output was left open.
  if (!c.stdout_closed) {
    EXPECT_EQ(service->stdout_text(), STARTUP_LINE);
  }
}

// The name generator turns each case into the suffix of its test, e.g.
// Streams/ClosedStreamsTest.StartsWithClosedStreamsOpenedOnDevNull/Stdout.
INSTANTIATE_TEST_SUITE_P(Streams, ClosedStreamsTest,
                         ::testing::Values(ClosedStreamsCase{"Stdin", true, false, false},
                                           ClosedStreamsCase{"Stdout", false, true, false},
                                           ClosedStreamsCase{"All", true, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ps::test
