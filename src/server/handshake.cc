#include "server/handshake.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <string>

#include "server/handshake_reader.h"

namespace ps {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kTry = asio::as_tuple(asio::use_awaitable);

// Reads until the handshake reader has a verdict; gives the answer to write,
// or nothing when the handshake fails.
asio::awaitable<std::optional<std::string>> read_request(tcp::socket& socket,
                                                          std::string_view entry_code) {
  HandshakeReader reader(entry_code);
  std::array<char, HANDSHAKE_READ_BYTES> read_area;
  for (;;) {
    auto [error, size] = co_await socket.async_read_some(asio::buffer(read_area), kTry);
    if (error || size == 0) co_return std::nullopt;
    switch (reader.on_read({read_area.data(), size})) {
      case HandshakeReader::Step::kNeedMore:
        continue;
      case HandshakeReader::Step::kFailed:
        co_return std::nullopt;
      case HandshakeReader::Step::kAccepted:
        co_return reader.answer();
    }
  }
}

asio::awaitable<bool> read_and_answer(tcp::socket& socket, std::string_view entry_code) {
  // The request buffer lives in read_request's frame and is gone by now.
  const std::optional<std::string> answer = co_await read_request(socket, entry_code);
  if (!answer) co_return false;
  auto [error, written] = co_await asio::async_write(socket, asio::buffer(*answer), kTry);
  co_return !error;
}

asio::awaitable<bool> read_and_answer_before(tcp::socket& socket, std::string_view entry_code,
                                             std::chrono::steady_clock::duration timeout) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer deadline(co_await asio::this_coro::executor, timeout);
  // Whichever ends first cancels the other; both have ended when this resumes.
  auto outcome = co_await (read_and_answer(socket, entry_code) || deadline.async_wait(kTry));
  co_return outcome.index() == 0 && std::get<0>(outcome);
}

}  // namespace

asio::awaitable<bool> upgrade_connection(tcp::socket& socket, std::string_view entry_code) {
  return upgrade_connection(socket, entry_code, HANDSHAKE_TIMEOUT);
}

asio::awaitable<bool> upgrade_connection(tcp::socket& socket, std::string_view entry_code,
                                         std::chrono::steady_clock::duration timeout) {
  // The read and the deadline run side by side; a strand keeps them from
  // running at once on a multi-threaded executor.
  auto strand = asio::make_strand(socket.get_executor());
  const bool upgraded = co_await asio::co_spawn(
      strand, read_and_answer_before(socket, entry_code, timeout), asio::use_awaitable);
  if (!upgraded) {
    boost::system::error_code ignored;
    socket.close(ignored);
  }
  co_return upgraded;
}

}  // namespace ps
