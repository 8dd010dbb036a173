// This thread's processor time: what a speed test measures, as a busy machine stretches the time
// on the wall but not this.
#pragma once

#include <time.h>

#include <chrono>

namespace pelorin_agent::testing {

inline std::chrono::nanoseconds thread_cpu_time() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace pelorin_agent::testing
