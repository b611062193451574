#include "server/session_writer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <iterator>
#include <utility>

namespace ps {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The tick frames of one batch seen as a buffer sequence, so the gather
// write reads the shared frames in place: no per-tick buffer list is built.
class TickFrames {
 public:
  class const_iterator {
   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = asio::const_buffer;
    using difference_type = std::ptrdiff_t;
    using pointer = const asio::const_buffer*;
    using reference = asio::const_buffer;

    const_iterator() = default;
    explicit const_iterator(std::vector<PublishedTickPtr>::const_iterator at) : at_(at) {}

    asio::const_buffer operator*() const { return asio::buffer((*at_)->frame); }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    const_iterator operator++(int) { return const_iterator(at_++); }
    const_iterator& operator--() {
      --at_;
      return *this;
    }
    const_iterator operator--(int) { return const_iterator(at_--); }
    bool operator==(const const_iterator& other) const { return at_ == other.at_; }

   private:
    std::vector<PublishedTickPtr>::const_iterator at_;
  };

  explicit TickFrames(const std::vector<PublishedTickPtr>& ticks) : ticks_(&ticks) {}
  const_iterator begin() const { return const_iterator(ticks_->begin()); }
  const_iterator end() const { return const_iterator(ticks_->end()); }

 private:
  const std::vector<PublishedTickPtr>* ticks_;
};

}  // namespace

SessionWriter::SessionWriter(asio::ip::tcp::socket& socket)
    : socket_(socket), turn_(socket.get_executor(), asio::steady_timer::time_point::max()) {
  // Writes try the socket at once and wait only when it is full. Each frame
  // is flushed at once: a tick must not wait for the client to acknowledge
  // the one before (Nagle's algorithm would hold it back). Either option
  // failing leaves a socket that still works, only less well.
  error_code ignored;
  socket_.non_blocking(true, ignored);
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
}

asio::awaitable<void> SessionWriter::wait_turn() {
  ++waiting_;
  while (busy_) {
    // Woken by end_turn's cancel; an error here is that wake-up.
    static_cast<void>(co_await turn_.async_wait(use_tuple));
  }
  --waiting_;
}

void SessionWriter::end_turn() {
  busy_ = false;
  // Cancelling takes the reactor's timer lock: only when someone waits.
  if (waiting_ > 0) turn_.cancel();
}

template <typename Buffers>
bool SessionWriter::write_now(const Buffers& buffers, std::size_t& written, error_code& ec) {
  // Most writes fit in the socket's buffer at once: one system call and no
  // trip through the scheduler.
  written = socket_.write_some(buffers, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
  return ec || written == asio::buffer_size(buffers);
}

template <typename Buffers>
asio::awaitable<error_code> SessionWriter::write_rest(const Buffers& buffers,
                                                     std::size_t written) {
  // Rare: the socket was full. The list of what is left may allocate.
  std::vector<asio::const_buffer> rest;
  for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
       ++it) {
    asio::const_buffer buffer = *it;
    if (written >= buffer.size()) {
      written -= buffer.size();
      continue;
    }
    rest.push_back(buffer + written);
    written = 0;
  }
  auto [ec, more] = co_await asio::async_write(socket_, rest, use_tuple);
  co_return ec;
}

asio::awaitable<error_code> SessionWriter::flush_control() {
  std::string frames;
  frames.swap(control_);
  const std::uint64_t queued = control_queued_;
  std::size_t written = 0;
  error_code ec;
  if (!write_now(asio::buffer(frames), written, ec)) {
    ec = co_await write_rest(asio::buffer(frames), written);
  }
  control_written_ = queued;
  control_error_ = ec;
  co_return ec;
}

template <typename Buffers>
asio::awaitable<error_code> SessionWriter::write_message(const Buffers& buffers) {
  if (busy_) co_await wait_turn();
  busy_ = true;
  error_code ec;
  if (!control_.empty()) ec = co_await flush_control();
  std::size_t written = 0;
  if (!ec && !write_now(buffers, written, ec)) ec = co_await write_rest(buffers, written);
  end_turn();
  co_return ec;
}

asio::awaitable<error_code> SessionWriter::write_frame(const std::string& frame) {
  co_return co_await write_message(asio::buffer(frame));
}

asio::awaitable<error_code> SessionWriter::write_ticks(
    const std::vector<PublishedTickPtr>& ticks) {
  // write_message inlined: this is the path of every tick.
  tick_send_started_ = Clock::now();
  if (busy_) co_await wait_turn();
  busy_ = true;
  error_code ec;
  if (!control_.empty()) ec = co_await flush_control();
  const TickFrames frames(ticks);
  std::size_t written = 0;
  if (!ec && !write_now(frames, written, ec)) ec = co_await write_rest(frames, written);
  end_turn();
  tick_send_started_ = Clock::time_point::max();
  co_return ec;
}

asio::awaitable<error_code> SessionWriter::write_control(const std::string& frame) {
  control_ += frame;
  const std::uint64_t mine = ++control_queued_;
  // A message write that gets the turn first sends our frame before its own.
  while (control_written_ < mine) {
    if (busy_) {
      co_await wait_turn();
      continue;
    }
    busy_ = true;
    co_await flush_control();
    end_turn();
  }
  co_return control_error_;
}

void SessionWriter::release_buffers() { std::string().swap(control_); }

asio::awaitable<void> watch_tick_sends(const SessionWriter& writer,
                                       std::chrono::milliseconds timeout) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const auto started = writer.tick_send_started();
    const auto now = SessionWriter::Clock::now();
    if (started != SessionWriter::Clock::time_point::max() && now - started >= timeout) {
      co_return;
    }
    // Sleep until the send in progress would be overdue; with none, check
    // again one timeout from now (a send that starts meanwhile is then not
    // yet overdue, and its own deadline is set on that wake-up).
    timer.expires_at(started == SessionWriter::Clock::time_point::max() ? now + timeout
                                                                         : started + timeout);
    auto [ec] = co_await timer.async_wait(use_tuple);
    if (ec) co_return;  // cancelled: the session is ending anyway
  }
}

}  // namespace ps
