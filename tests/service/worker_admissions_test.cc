// A worker's admissions: every accepted socket gets its connection task, a
// few per turn, with the worker's other work running between the turns.
#include "service/worker_admissions.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "core/settings.h"
#include "server/frame.h"
#include "server/messages.h"
#include "support/upgrade_request.h"

namespace ps::test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Clients whose server side has answered: the answer is written in the
// task's first turn on the worker, since the request is there already.
std::size_t answered(std::vector<tcp::socket>& clients) {
  std::size_t count = 0;
  char byte;
  for (tcp::socket& client : clients) {
    count += ::recv(client.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
  }
  return count;
}

// The answer, which has arrived already.
std::string answer_of(tcp::socket& client) {
  std::string answer(test::kSampleAnswer.size(), '\0');
  boost::system::error_code ec;
  asio::read(client, asio::buffer(answer), ec);
  return answer;
}

TEST(WorkerAdmissionsTest, OtherWorkRunsBetweenTurnsOfAFewOpeningsEach) {
  constexpr std::size_t kClients = 3 * ADMISSIONS_PER_TURN + 5;
  asio::io_context worker(1);
  asio::io_context local;
  tcp::acceptor listener(worker, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::string request = test::upgrade_request(test::with_code("/?code="));
  std::vector<tcp::socket> clients;
  std::vector<tcp::socket> accepted;
  for (std::size_t i = 0; i < kClients; ++i) {
    clients.emplace_back(local).connect(listener.local_endpoint());
    asio::write(clients.back(), asio::buffer(request));
    accepted.push_back(listener.accept(worker));
  }

  TickBusHandles bus = make_tick_bus(
      TICK_BUS_CAPACITY, [](const Tick& tick) { return text_frame(tick_to_json(tick)); });
  auto admissions = std::make_shared<WorkerAdmissions>(
      Worker{worker.get_executor(), std::make_shared<TickFanout>(worker.get_executor())},
      ConnectionHandles{std::make_shared<HistoryCache>(),
                        std::make_shared<ReferenceMap>(ReferencePrices{}), bus.sender,
                        std::make_shared<const std::string>(test::kTestEntryCode)});
  for (tcp::socket& socket : accepted) admissions->push(std::move(socket));

  // Stands for the fan-out's batch of ticks: queued on the worker like any
  // other handler, it comes round again after at most one turn.
  std::vector<std::size_t> seen;
  std::function<void()> look = [&] {
    seen.push_back(answered(clients));
    if (seen.back() < kClients) asio::post(worker, look);
  };
  asio::post(worker, look);
  while (seen.empty() || seen.back() < kClients) {
    ASSERT_GT(worker.run_one(), 0u)
        << "the worker ran out of work with " << (seen.empty() ? 0 : seen.back()) << " answered";
  }

  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_LE(seen[i] - seen[i - 1], ADMISSIONS_PER_TURN) << "look " << i;
  }
  EXPECT_GE(seen.size(), kClients / ADMISSIONS_PER_TURN);
  for (tcp::socket& client : clients) EXPECT_EQ(answer_of(client), test::kSampleAnswer);
}

}  // namespace
}  // namespace ps::test
