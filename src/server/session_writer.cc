#include "server/session_writer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <iterator>
#include <utility>
#include <variant>

namespace ps {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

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

SessionWriter::SessionWriter(asio::ip::tcp::socket& socket, std::chrono::milliseconds send_timeout)
    : socket_(socket),
      send_timeout_(send_timeout),
      turn_(socket.get_executor(), asio::steady_timer::time_point::max()) {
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
asio::awaitable<error_code> SessionWriter::write_all(const Buffers& buffers,
                                                     Clock::time_point deadline) {
  if (failed_) co_return failed_;
  // Most writes fit in the socket's buffer at once: one system call and no
  // trip through the scheduler.
  error_code ec;
  const std::size_t written = socket_.write_some(buffers, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
  if (!ec && written != asio::buffer_size(buffers)) {
    ec = co_await write_rest(buffers, written, deadline);
  }
  if (ec) failed_ = ec;
  co_return ec;
}

template <typename Buffers>
asio::awaitable<error_code> SessionWriter::write_rest(const Buffers& buffers, std::size_t written,
                                                      Clock::time_point deadline) {
  // Rare: the socket was full. What is left, and the race with the
  // deadline, may allocate.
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
  asio::steady_timer timer(socket_.get_executor(), deadline);
  auto done = co_await (asio::async_write(socket_, rest, use_tuple) || timer.async_wait(use_tuple));
  if (done.index() == 1) co_return asio::error::timed_out;
  co_return std::get<0>(std::get<0>(done));
}

asio::awaitable<error_code> SessionWriter::flush_control() {
  std::string frames;
  frames.swap(control_);
  const std::uint64_t queued = control_queued_;
  const bool closes = close_queued_;
  const error_code ec = co_await write_all(asio::buffer(frames), Clock::now() + send_timeout_);
  control_written_ = queued;
  if (!ec) {
    control_delivered_ = queued;
    // Whatever waits to be written after a Close is refused.
    if (closes) failed_ = asio::error::operation_aborted;
  }
  co_return ec;
}

asio::awaitable<error_code> SessionWriter::write_frame(const std::string& frame) {
  const auto deadline = Clock::now() + send_timeout_;
  if (busy_) co_await wait_turn();
  busy_ = true;
  error_code ec;
  if (!control_.empty()) ec = co_await flush_control();
  if (!ec) ec = co_await write_all(asio::buffer(frame), deadline);
  end_turn();
  co_return ec;
}

asio::awaitable<error_code> SessionWriter::write_ticks(const std::vector<PublishedTickPtr>& ticks) {
  const auto deadline = Clock::now() + send_timeout_;
  if (busy_) co_await wait_turn();
  busy_ = true;
  error_code ec;
  if (!control_.empty()) ec = co_await flush_control();
  if (!ec) ec = co_await write_all(TickFrames(ticks), deadline);
  end_turn();
  co_return ec;
}

asio::awaitable<error_code> SessionWriter::write_control(const std::string& frame, bool closes) {
  if (close_queued_) co_return asio::error::operation_aborted;  // nothing after a Close
  close_queued_ = closes;
  control_ += frame;
  const std::uint64_t mine = ++control_queued_;
  // A message write that gets the turn first sends our frame before its own.
  while (control_written_ < mine && !failed_) {
    if (busy_) {
      co_await wait_turn();
      continue;
    }
    busy_ = true;
    co_await flush_control();
    end_turn();
  }
  co_return control_delivered_ >= mine ? error_code() : failed_;
}

void SessionWriter::stop() {
  if (!failed_) failed_ = asio::error::operation_aborted;
}

void SessionWriter::release_buffers() { std::string().swap(control_); }

}  // namespace ps
