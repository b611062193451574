// The accept loop's real-time priority, held for the loop's life.
//
// When every client reconnects at once (after a restart), the connects
// arrive by the thousand within milliseconds and a listen queue of
// LISTEN_BACKLOG fills in about one. An accept loop that waits for a
// processor behind workers busy writing histories lets the queue overflow,
// and each overflow costs its client a SYN retransmission of a second or
// more. At SCHED_FIFO the loop runs as soon as a connection arrives: it does
// little per connection, rests while the queue is empty, pauses when
// descriptors run out, and the kernel's real-time throttling bounds it too.
//
// Made by the accept loop, on the thread that runs it. A thread started from
// that thread afterwards would inherit the policy, so the workers must be
// running before, and the loop's thread starts none while it is held.
#pragma once

#include <pthread.h>
#include <sched.h>

namespace ps {

// The real-time priority asked for: the lowest, since nothing else in the
// service runs at real-time priority and one level above every ordinary
// thread is all the loop needs. An unprivileged process may take it when its
// RLIMIT_RTPRIO is at least this (systemd's LimitRTPRIO=).
inline constexpr int ACCEPT_LOOP_RT_PRIORITY = 1;

class AcceptPriority {
 public:
  // Puts the calling thread alone at SCHED_FIFO, ACCEPT_LOOP_RT_PRIORITY.
  // Refused (neither CAP_SYS_NICE nor an RLIMIT_RTPRIO of at least 1), the
  // thread keeps its policy and nothing is reported: the loop then runs as an
  // ordinary thread, as it would without this.
  AcceptPriority();
  // Gives the thread its earlier policy back, when destroyed on that thread
  // (the thread of a context destroyed elsewhere has ended or moved on).
  ~AcceptPriority();
  AcceptPriority(const AcceptPriority&) = delete;
  AcceptPriority& operator=(const AcceptPriority&) = delete;

  [[nodiscard]] bool taken() const { return taken_; }

 private:
  pthread_t thread_;
  int earlier_policy_ = SCHED_OTHER;
  sched_param earlier_param_{};
  bool taken_ = false;
};

}  // namespace ps
