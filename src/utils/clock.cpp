#include "utils/clock.hpp"

#include <atomic>

namespace pelorin_agent::utils::clock {
namespace {

std::atomic<TimeSource*> g_source{nullptr};

}  // namespace

UtcTime now_utc() {
    if (TimeSource* source = g_source.load(std::memory_order_acquire)) return source->now_utc();
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

SteadyTime now_steady() {
    if (TimeSource* source = g_source.load(std::memory_order_acquire)) return source->now_steady();
    return std::chrono::steady_clock::now();
}

int64_t elapsed_seconds(UtcTime start, UtcTime end) {
    if (end <= start) return 0;
    return std::chrono::duration_cast<std::chrono::seconds>(end - start).count();
}

void set_source(TimeSource* source) {
    g_source.store(source, std::memory_order_release);
}

}  // namespace pelorin_agent::utils::clock
