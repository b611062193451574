#include "server/client_input.h"

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <optional>

#include "server/frame.h"

namespace ps {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::size_t kReadChunk = 4096;

std::array<char, kReadChunk>& read_scratch() {
  thread_local std::array<char, kReadChunk> scratch;
  return scratch;
}

}  // namespace

ClientInput::Step ClientInput::read(asio::ip::tcp::socket& socket) {
  Step step;
  if (!unparsed_.empty()) {
    const std::size_t taken = frames_.feed(unparsed_.data(), unparsed_.size());
    unparsed_.erase(0, taken);
    if (unparsed_.empty()) std::string().swap(unparsed_);
    if (act_on_frame(step)) return step;
  }
  auto& scratch = read_scratch();
  for (std::size_t read = 0; read < READ_BYTES_PER_WAKE;) {
    error_code ec;
    const std::size_t size = socket.read_some(asio::buffer(scratch), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) break;
    if (ec) {
      // End of stream or a broken connection. Every frame read before it
      // has been acted on; nothing more is written.
      step.event = Event::kEnd;
      return step;
    }
    read += size;
    const std::size_t taken = frames_.feed(scratch.data(), size);
    if (taken < size) unparsed_.assign(scratch.data() + taken, size - taken);
    if (act_on_frame(step)) return step;
    if (size < scratch.size()) break;  // nothing more for now
  }
  // Also after a full budget: the wait re-arms the socket, which reports
  // the bytes still queued once other handlers have had their turn.
  return step;
}

bool ClientInput::act_on_frame(Step& step) {
  std::optional<ClientFrame> frame = frames_.next();
  if (!frame) return false;
  switch (frame->kind) {
    case ClientEvent::kViolation:
      step.event = Event::kEnd;
      break;
    case ClientEvent::kPing:
      step.event = Event::kPing;
      step.answer = pong_frame(frame->payload);
      break;
    case ClientEvent::kClose:
      step.event = Event::kClose;
      step.answer = close_frame(frame->code);
      break;
  }
  return true;
}

void ClientInput::release() { std::string().swap(unparsed_); }

}  // namespace ps
