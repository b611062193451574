// The soak switch of the fault and load tests: SOAK set to anything but
// empty or "0" (scripts/soak sets SOAK=1) asks for their full forms.
//
// Any test may call it, from any thread.
#pragma once

namespace ps::test {

bool soak_requested();

}  // namespace ps::test
