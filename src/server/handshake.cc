#include "server/handshake.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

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

#include "server/http_request.h"

namespace ps {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kTry = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kWebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

bool reads_within_limits(std::uint64_t reads, std::uint64_t total) {
  if (reads > HANDSHAKE_MAX_READS) return false;
  if (total > HANDSHAKE_MAX_BYTES) return false;
  return !(reads > HANDSHAKE_AVERAGE_FREE_READS && HANDSHAKE_MIN_AVERAGE_READ * reads > total);
}

bool connection_names_upgrade(std::string_view value) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t end = value.find_first_of(" ,", start);
    if (end == std::string_view::npos) end = value.size();
    if (equals_ignoring_case(value.substr(start, end - start), "Upgrade")) return true;
    start = end + 1;
  }
  return false;
}

// The upgrade headers, in order; gives the key when they all hold.
std::optional<std::string_view> upgrade_key(const HttpRequest& request) {
  const auto connection = request.header("Connection");
  if (!connection || !connection_names_upgrade(*connection)) return std::nullopt;
  const auto upgrade = request.header("Upgrade");
  if (!upgrade || !equals_ignoring_case(*upgrade, "websocket")) return std::nullopt;
  const auto version = request.header("Sec-WebSocket-Version");
  if (!version || *version != "13") return std::nullopt;
  return request.header("Sec-WebSocket-Key");
}

std::string switching_protocols_answer(std::string_view key) {
  std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\n"
      "connection: Upgrade\r\n"
      "upgrade: websocket\r\n"
      "sec-websocket-accept: ";
  answer += websocket_accept(key);
  answer += "\r\n\r\n";
  return answer;
}

// Reads until the request head is complete, under the read limits; gives
// the answer to write, or nothing when the handshake fails.
asio::awaitable<std::optional<std::string>> read_request(tcp::socket& socket,
                                                         std::string_view entry_code) {
  std::string buffer;
  buffer.reserve(HANDSHAKE_READ_BYTES);
  std::array<char, HANDSHAKE_READ_BYTES> read_area;
  std::uint64_t reads = 0;
  std::uint64_t total = 0;
  HttpRequest request;
  for (;;) {
    auto [error, size] = co_await socket.async_read_some(asio::buffer(read_area), kTry);
    if (error || size == 0) co_return std::nullopt;
    ++reads;
    total += size;
    // Before parsing: a read that breaks a limit fails even when it
    // completes the request.
    if (!reads_within_limits(reads, total)) co_return std::nullopt;
    buffer.append(read_area.data(), size);
    const ParseStatus status = parse_request(buffer, request);
    if (status == ParseStatus::kComplete) break;
    if (status != ParseStatus::kPartial) co_return std::nullopt;
  }
  if (!check_request(request, buffer.size())) co_return std::nullopt;
  const auto key = upgrade_key(request);
  if (!key) co_return std::nullopt;
  std::string answer = switching_protocols_answer(*key);
  if (!check_access_code(request.target, entry_code)) co_return std::nullopt;
  co_return answer;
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

bool check_access_code(std::string_view target, std::string_view entry_code) {
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) return false;
  const std::size_t hash = target.find('#');
  if (hash < question) return false;
  const std::string_view query = target.substr(question + 1, hash - question - 1);
  return query.find(entry_code) != std::string_view::npos;
}

std::string websocket_accept(std::string_view key) {
  std::string input;
  input.reserve(key.size() + kWebSocketGuid.size());
  input.append(key);
  input.append(kWebSocketGuid);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  // 20 bytes give 28 characters of Base64 and the NUL that EVP_EncodeBlock adds.
  unsigned char encoded[29];
  const int length = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length));
}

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
