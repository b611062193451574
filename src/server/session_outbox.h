// The ordered outbox of one client session: every frame the session sends
// ("history", "snapshot", live ticks, Pong, Close) leaves through it, in the
// order given, and only through its one write, flush().
//
// flush() is one non-blocking gather write (sendmsg) of what waits, followed
// by frames straight from a batch of live ticks that are not queued yet.
// What the socket does not take stays here: the rest of a frame it took
// part of, and every frame after it, so that a frame queued later (an
// answer to the client) starts at a frame boundary. An up-to-date session
// queues nothing: its ticks go from the batch into the socket, with no
// reference taken. The first failed write is final.
//
// The outbox does not wait: its session waits for room when flush() says
// kHeld, and calls it again. Used by that session only, on its executor.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/tick_bus.h"

namespace ps {

// Most tick frames a session writes with one sendmsg: a longer batch goes
// out in gathers of this many, well under the system's limit of buffers per
// call (IOV_MAX, 1024), so that the iovec array stays on the stack.
inline constexpr std::size_t TICKS_PER_WRITE = 64;

class SessionOutbox {
 public:
  enum class Flush {
    kEmpty,   // the socket took everything
    kHeld,    // the socket took part or nothing: the rest waits here
    kFailed,  // the write failed, now or before; the outbox takes no more
  };

  // Queues a whole frame behind what waits; `owner` keeps `bytes` alive.
  void push(std::shared_ptr<const void> owner, std::string_view bytes);
  void push(std::string frame);

  bool empty() const { return head_ == frames_.size(); }

  // Writes what waits, then the frames of `fresh` (at most TICKS_PER_WRITE),
  // to `fd` without blocking; the frames of `fresh` that the socket did not
  // take whole are queued. REQUIRES: `fresh` is empty unless empty().
  Flush flush(int fd, std::span<const PublishedTickPtr> fresh = {});

  // Drops what waits and its memory (the session is ending).
  void release();

 private:
  struct Frame {
    std::shared_ptr<const void> owner;
    std::string_view bytes;
  };

  // Records that `sent` bytes of the gather write of `queued` waiting
  // frames and then `fresh` went out; queues what of `fresh` did not.
  void account(std::size_t sent, std::size_t queued, std::span<const PublishedTickPtr> fresh);

  std::vector<Frame> frames_;  // frames before head_ are written
  std::size_t head_ = 0;
  std::size_t offset_ = 0;  // bytes of frames_[head_] already written
  bool failed_ = false;
};

}  // namespace ps
