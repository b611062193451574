#include "server/session_outbox.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

namespace ps {

namespace {

// Waiting frames written in one call; more are written by the next turn of
// flush()'s loop.
constexpr std::size_t kQueuedPerWrite = 16;

iovec part(std::string_view bytes) { return iovec{const_cast<char*>(bytes.data()), bytes.size()}; }

}  // namespace

void SessionOutbox::push(std::shared_ptr<const void> owner, std::string_view bytes) {
  if (failed_ || bytes.empty()) return;
  frames_.push_back(Frame{std::move(owner), bytes});
}

void SessionOutbox::push(std::string frame) {
  auto owned = std::make_shared<const std::string>(std::move(frame));
  const std::string_view bytes(*owned);
  push(std::move(owned), bytes);
}

SessionOutbox::Flush SessionOutbox::flush(int fd, std::span<const PublishedTickPtr> fresh) {
  for (;;) {
    if (failed_) return Flush::kFailed;
    const std::size_t queued = std::min(frames_.size() - head_, kQueuedPerWrite);
    // Fresh frames go only behind the last waiting frame.
    const std::span<const PublishedTickPtr> now =
        head_ + queued == frames_.size() ? fresh : std::span<const PublishedTickPtr>();
    if (queued == 0 && now.empty()) {
      release();  // its memory too: an idle session keeps none
      return Flush::kEmpty;
    }
    std::array<iovec, kQueuedPerWrite + TICKS_PER_WRITE> parts;
    std::size_t used = 0;
    std::size_t size = 0;
    for (std::size_t i = 0; i < queued; ++i) {
      std::string_view bytes = frames_[head_ + i].bytes;
      if (i == 0) bytes.remove_prefix(offset_);
      parts[used++] = part(bytes);
      size += bytes.size();
    }
    for (const PublishedTickPtr& tick : now) {
      parts[used++] = part(tick->frame);
      size += tick->frame.size();
    }
    msghdr message{};
    message.msg_iov = parts.data();
    message.msg_iovlen = used;
    ssize_t sent;
    do {
      sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      release();
      failed_ = true;
      return Flush::kFailed;
    }
    const std::size_t taken = sent < 0 ? 0 : static_cast<std::size_t>(sent);
    account(taken, queued, now);
    if (!now.empty()) fresh = {};
    if (taken < size) return Flush::kHeld;
    if (empty() && fresh.empty()) {
      release();  // its memory too: an idle session keeps none
      return Flush::kEmpty;
    }
  }
}

void SessionOutbox::account(std::size_t sent, std::size_t queued,
                            std::span<const PublishedTickPtr> fresh) {
  for (std::size_t i = 0; i < queued; ++i) {
    const std::size_t left = frames_[head_].bytes.size() - offset_;
    if (sent < left) {
      offset_ += sent;
      sent = 0;
      break;
    }
    sent -= left;
    frames_[head_] = Frame{};  // lets go of its owner at once
    ++head_;
    offset_ = 0;
  }
  // Rare: the socket is full. What it did not take of the batch's frames
  // waits here, with a reference to each.
  for (const PublishedTickPtr& tick : fresh) {
    const std::size_t size = tick->frame.size();
    if (sent >= size) {
      sent -= size;
      continue;
    }
    if (empty()) offset_ = sent;
    sent = 0;
    frames_.push_back(Frame{tick, tick->frame});
  }
}

void SessionOutbox::release() {
  std::vector<Frame>().swap(frames_);
  head_ = 0;
  offset_ = 0;
}

}  // namespace ps
