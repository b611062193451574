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
    : socket_(socket), turn_(socket.get_executor(), asio::steady_timer::time_point::max()) {}

asio::awaitable<void> SessionWriter::wait_turn() {
  while (busy_) {
    // Woken by end_turn's cancel; an error here is that wake-up.
    static_cast<void>(co_await turn_.async_wait(use_tuple));
  }
}

void SessionWriter::end_turn() {
  busy_ = false;
  turn_.cancel();
}

asio::awaitable<error_code> SessionWriter::flush_control() {
  std::string frames;
  frames.swap(control_);
  const std::uint64_t queued = control_queued_;
  auto [ec, written] = co_await asio::async_write(socket_, asio::buffer(frames), use_tuple);
  control_written_ = queued;
  control_error_ = ec;
  co_return ec;
}

template <typename Buffers>
asio::awaitable<error_code> SessionWriter::write_message(const Buffers& buffers) {
  co_await wait_turn();
  busy_ = true;
  error_code ec;
  if (!control_.empty()) ec = co_await flush_control();
  if (!ec) {
    auto [write_ec, written] = co_await asio::async_write(socket_, buffers, use_tuple);
    ec = write_ec;
  }
  end_turn();
  co_return ec;
}

asio::awaitable<error_code> SessionWriter::write_frame(const std::string& frame) {
  co_return co_await write_message(asio::buffer(frame));
}

asio::awaitable<error_code> SessionWriter::write_ticks(
    const std::vector<PublishedTickPtr>& ticks) {
  tick_send_started_ = Clock::now();
  error_code ec = co_await write_message(TickFrames(ticks));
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
