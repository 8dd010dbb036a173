// The program's view of time. Everything that reads the time goes through here, so tests can
// install a fake source instead of waiting.
#pragma once

#include <chrono>
#include <cstdint>

namespace pelorin_agent::utils::clock {

// A UTC wall-clock instant with nanosecond precision.
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;
using SteadyTime = std::chrono::steady_clock::time_point;

class TimeSource {
  public:
    virtual ~TimeSource() = default;
    virtual UtcTime now_utc() = 0;
    virtual SteadyTime now_steady() = 0;
};

// The current UTC time of the installed source (the system clock by default).
UtcTime now_utc();
SteadyTime now_steady();

// Whole seconds from `start` to `end`, truncated toward zero; 0 where the wall clock was set
// back between them: a duration is never negative.
int64_t elapsed_seconds(UtcTime start, UtcTime end);

// Installs a source for the whole process; nullptr restores the real clocks. The caller keeps
// the source alive while it is installed.
void set_source(TimeSource* source);

}  // namespace pelorin_agent::utils::clock
