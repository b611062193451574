#include "service/accept_priority.h"

namespace ps {

AcceptPriority::AcceptPriority() : thread_(::pthread_self()) {
  if (::pthread_getschedparam(thread_, &earlier_policy_, &earlier_param_) != 0) return;
  sched_param raised{};
  raised.sched_priority = ACCEPT_LOOP_RT_PRIORITY;
  // A refusal (EPERM) leaves the thread as it was; that is the whole fallback.
  taken_ = ::pthread_setschedparam(thread_, SCHED_FIFO, &raised) == 0;
}

AcceptPriority::~AcceptPriority() {
  if (!taken_ || !::pthread_equal(thread_, ::pthread_self())) return;
  // Lowering one's own priority is always allowed.
  static_cast<void>(::pthread_setschedparam(thread_, earlier_policy_, &earlier_param_));
}

}  // namespace ps
