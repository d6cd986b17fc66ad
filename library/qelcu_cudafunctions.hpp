// qelcu_cudafunctions: the one-call check that reports a pending GPU error.
//
// cuda_errortrap fetches (and so clears) the calling host thread's last runtime error. When
// one was pending it prints "<label> :<error text>" on its own line to standard output and
// returns 1; otherwise it prints nothing and returns 0. Host function only.
#pragma once

namespace qelcuda {

int cuda_errortrap(const char* label);

}  // namespace qelcuda
