// The listener's socket and the accept loop, in-process on an ephemeral
// loopback port.
#include "service/listener.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <future>
#include <thread>

#include "core/os_error.h"
#include "server/frame.h"
#include "server/messages.h"
#include "service/blackbox_fixture.h"
#include "support/socket_option.h"

namespace ps::test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Binding to port 0 lets the kernel pick a free port. The flags are then read back from the raw
// descriptor: fcntl for non-blocking and close-on-exec, and getsockopt through int_option for
// address reuse, listening state and the IPv4 family.
TEST(BindListenerTest, ListensNonBlockingCloseOnExecWithAddressReuseAndItsBacklog) {
  asio::io_context context;
  Result<tcp::acceptor> listener = bind_listener(context.get_executor(), "127.0.0.1:0");
  ASSERT_TRUE(listener.ok()) << listener.error().text;
  int fd = listener->native_handle();
  EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_REUSEADDR), 1);
  EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_ACCEPTCONN), 1);
  EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_DOMAIN), AF_INET);
  // For a listening socket the kernel reports its backlog here.
  tcp_info info{};
  socklen_t length = sizeof info;
  // The length is in and out, so the kernel may report fewer bytes than the header's tcp_info; a
  // failing call stops the test before the field is read.
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length), 0);
  EXPECT_EQ(info.tcpi_sacked, static_cast<unsigned>(LISTEN_BACKLOG));
  // A nonzero local port shows that the request for port 0 ended up bound to a real port.
  EXPECT_NE(listener->local_endpoint().port(), 0);
}

TEST(BindListenerTest, PortInUseGivesTheSystemsError) {
  asio::io_context context;
  Result<tcp::acceptor> first = bind_listener(context.get_executor(), "127.0.0.1:0");
  ASSERT_TRUE(first.ok());
  // The second bind asks for the port the first acceptor still listens on. SO_REUSEADDR does not
  // let two TCP listeners share a port, so bind_listener must report EADDRINUSE, in the form
  // os_error_debug_form gives it.
  std::string taken = "127.0.0.1:" + std::to_string(first->local_endpoint().port());
  Result<tcp::acceptor> second = bind_listener(context.get_executor(), taken);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text, os_error_debug_form(EADDRINUSE));
}

TEST(BindListenerTest, RefusesWhatIsNotANumericIpv4AddressAndPort) {
  asio::io_context context;
  // Each string breaks one rule: no port, a host name, a port above 65535, IPv6, an empty port,
  // non-digits, a sign, a three-part address, and the empty string. Every one must give the same
  // "invalid listen address" text.
  for (const char* address : {"0.0.0.0", "localhost:9001", "0.0.0.0:70000", "[::1]:9001",
                              "0.0.0.0:", "0.0.0.0:9x", "0.0.0.0:-1", "1.2.3:9001", ""}) {
    Result<tcp::acceptor> listener = bind_listener(context.get_executor(), address);
    ASSERT_FALSE(listener.ok()) << address;
    EXPECT_NE(listener.error().text.find("invalid listen address"), std::string::npos)
        << listener.error().text;
  }
}

// The table sorts errno values into three outcomes. Errors of one connection or of the network
// retry at once. Running out of descriptors, buffers or memory pauses before the retry. Errors of
// the listening socket itself, and cancellation, end the loop.
TEST(ClassifyAcceptErrorTest, EndsTheLoopOnlyWhenTheListenerItselfFails) {
  struct Case {
    int error;
    AcceptFailure expected;
  };
  const Case cases[] = {
      {EAGAIN, AcceptFailure::kRetry},
      {ECONNABORTED, AcceptFailure::kRetry},
      {EINTR, AcceptFailure::kRetry},
      {EPROTO, AcceptFailure::kRetry},
      {ENETDOWN, AcceptFailure::kRetry},
      {ENOPROTOOPT, AcceptFailure::kRetry},
      {EHOSTDOWN, AcceptFailure::kRetry},
      {ENONET, AcceptFailure::kRetry},
      {EHOSTUNREACH, AcceptFailure::kRetry},
      {EOPNOTSUPP, AcceptFailure::kRetry},
      {ENETUNREACH, AcceptFailure::kRetry},
      {ETIMEDOUT, AcceptFailure::kRetry},
      {EMFILE, AcceptFailure::kPauseThenRetry},
      {ENFILE, AcceptFailure::kPauseThenRetry},
      {ENOBUFS, AcceptFailure::kPauseThenRetry},
      {ENOMEM, AcceptFailure::kPauseThenRetry},
      {EBADF, AcceptFailure::kEndLoop},
      {EINVAL, AcceptFailure::kEndLoop},
      {ENOTSOCK, AcceptFailure::kEndLoop},
      {ECANCELED, AcceptFailure::kEndLoop},
      {EPERM, AcceptFailure::kEndLoop},
  };
  for (const Case& c : cases) {
    // Building the code in system_category makes it look as accept would report it. The eof check
    // below uses asio's misc category, which is outside this errno table, and that code also ends
    // the loop.
    boost::system::error_code error(c.error, boost::system::system_category());
    EXPECT_EQ(classify_accept_error(error), c.expected) << error.message();
  }
  EXPECT_EQ(classify_accept_error(asio::error::make_error_code(asio::error::eof)),
            AcceptFailure::kEndLoop);
}

// The accept loop on the test's main context, its connections on two
// worker contexts of one thread each, as start-up wires them.
class AcceptLoopTest : public ::testing::Test {
 protected:
  // The work guards in work_ exist before SetUp runs, so the worker threads started first stay in
  // run() while idle. The accept loop is spawned on main_ before main_thread_ starts, so its first
  // accept is queued before the context runs.
  void SetUp() override {
    for (auto& worker : workers_) threads_.emplace_back([&worker] { worker.run(); });
    Result<tcp::acceptor> bound = bind_listener(main_.get_executor(), "127.0.0.1:0");
    ASSERT_TRUE(bound.ok()) << bound.error().text;
    listener_.emplace(std::move(bound).value());
    port_ = listener_->local_endpoint().port();
    TickBusHandles bus = make_tick_bus(
        TICK_BUS_CAPACITY, [](const Tick& tick) { return text_frame(tick_to_json(tick)); });
    ConnectionHandles handles{std::make_shared<HistoryCache>(),
                              std::make_shared<ReferenceMap>(ReferencePrices{}), bus.sender,
                              std::make_shared<const std::string>(kValidCode)};
    // Storing the bus's idle receiver keeps that end alive for as long as the fixture lives.
    idle_receiver_.emplace(std::move(bus.idle_receiver));
    Workers workers;
    for (auto& worker : workers_) {
      workers.push_back(
          Worker{worker.get_executor(), std::make_shared<TickFanout>(worker.get_executor())});
    }
    // The completion handler turns an escaping exception into an Error, so ended_ always gets a
    // value. A test can then wait on it to learn how the loop ended.
    asio::co_spawn(main_, accept_clients(*listener_, std::move(workers), std::move(handles)),
                   [this](std::exception_ptr thrown, Result<void> result) {
                     ended_.set_value(thrown ? Result<void>(Error{"thrown"}) : result);
                   });
    main_thread_ = std::thread([this] { main_.run(); });
  }

  void TearDown() override {
    // The close is posted to main_ because only main_'s thread uses the acceptor. Closing it ends
    // the accept loop, so main_.run() runs out of work and the join below returns.
    asio::post(main_, [this] { listener_->close(); });
    if (main_thread_.joinable()) main_thread_.join();
    // The guards are released before stop(), and stop() makes each worker's run() return even
    // while connection tasks remain, so the thread joins cannot hang.
    for (auto& work : work_) work.reset();
    for (auto& worker : workers_) worker.stop();
    for (std::thread& thread : threads_) thread.join();
  }

  // Each context gets concurrency hint 1, which matches the single thread that runs it.
  asio::io_context main_{1};
  std::array<asio::io_context, 2> workers_{asio::io_context(1), asio::io_context(1)};
  std::array<asio::executor_work_guard<asio::io_context::executor_type>, 2> work_{
      asio::make_work_guard(workers_[0]), asio::make_work_guard(workers_[1])};
  std::vector<std::thread> threads_;
  std::thread main_thread_;
  std::optional<tcp::acceptor> listener_;
  std::optional<TickReceiver> idle_receiver_;
  std::promise<Result<void>> ended_;
  unsigned short port_ = 0;
};

// These three connections never send a handshake. If the loop waited on an accepted socket before
// accepting the next one, the two upgrades below would hang behind them.
TEST_F(AcceptLoopTest, SilentClientsDoNotHoldUpTheNextOnes) {
  std::vector<int> silent;
  for (int i = 0; i < 3; ++i) {
    silent.push_back(connect_loopback(port_));
    ASSERT_GE(silent.back(), 0);
  }
  // Two clients at once: each is served on its own, while the silent ones
  // still wait for their handshake.
  auto first = std::async(std::launch::async, [this] { return raw_upgrade(port_, code_target()); });
  auto second =
      std::async(std::launch::async, [this] { return raw_upgrade(port_, code_target()); });
  EXPECT_TRUE(is_switching(first.get()));
  EXPECT_TRUE(is_switching(second.get()));
  for (int fd : silent) ::close(fd);
}

TEST_F(AcceptLoopTest, AFailingListenerEndsTheLoopWithTheSystemsError) {
  EXPECT_TRUE(is_switching(raw_upgrade(port_, code_target())));
  // cancel() makes the pending accept complete as aborted, which classify_accept_error maps to
  // kEndLoop. It is posted to main_ for the same reason as in TearDown.
  asio::post(main_, [this] { listener_->cancel(); });
  std::future<Result<void>> ended = ended_.get_future();
  // The bounded wait turns a loop that never ends into a failure instead of a hung test.
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  Result<void> result = ended.get();
  ASSERT_FALSE(result.ok());
  // The loop returns the system error's debug form itself, not a wrapped message.
  EXPECT_EQ(result.error().text, os_error_debug_form(ECANCELED));
  // The loop closed the listener on its way out.
  EXPECT_LT(connect_loopback(port_), 0);
}

}  // namespace
}  // namespace ps::test
