/*
 * Reads a client's bytes without blocking, through a 4 KiB thread-local scratch buffer and within
 * a per-turn byte budget, into the frame parser, and turns the first frame that needs acting on
 * into a Step. Bytes that one recv brought past that frame are kept in unparsed_ and parsed first
 * on the next call, before the socket is read again.
 */
#include "server/client_input.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>

#include "server/frame.h"

namespace ps {

namespace {

constexpr std::size_t kReadChunk = 4096;

std::array<char, kReadChunk>& read_scratch() {
  thread_local std::array<char, kReadChunk> scratch;
  return scratch;
}

}  // namespace

ClientInput::Step ClientInput::read(boost::asio::ip::tcp::socket& socket, std::size_t& budget) {
  Step step;
  if (!unparsed_.empty()) {
    // The kept bytes are parsed before the socket is touched; if they hold another frame to act
    // on, its step goes back without any read.
    const std::size_t taken = frames_.feed(unparsed_.data(), unparsed_.size());
    unparsed_.erase(0, taken);
    // Swapping with an empty string frees the buffer's capacity, not only its contents.
    if (unparsed_.empty()) std::string().swap(unparsed_);
    if (act_on_frame(step)) return step;
  }
  auto& scratch = read_scratch();
  while (budget > 0) {
    // For example, a budget of 1000 reads at most 1000 bytes, not the whole 4096-byte chunk.
    const std::size_t want = std::min(scratch.size(), budget);
    const ssize_t size = ::recv(socket.native_handle(), scratch.data(), want, MSG_DONTWAIT);
    if (size < 0 && errno == EINTR) continue;
    // The step still holds kWait here: the socket has nothing more for now.
    if (size < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return step;
    if (size <= 0) {
      // End of stream or a broken connection. Every frame read before it
      // has been acted on; nothing more is written.
      step.event = Event::kEnd;
      return step;
    }
    const auto got = static_cast<std::size_t>(size);
    budget -= got;
    const std::size_t taken = frames_.feed(scratch.data(), got);
    // Reached only with unparsed_ empty: a rest left by the first parse always came with a frame
    // to act on, which returned above, so assign drops nothing.
    if (taken < got) unparsed_.assign(scratch.data() + taken, got - taken);
    if (act_on_frame(step)) return step;
    // A short read is taken as the socket being drained.
    if (got < want) return step;  // nothing more for now
  }
  // The budget ran out while the socket may still hold bytes.
  step.event = Event::kYield;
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
