#include "platform/linux/wayland/idle_steps.hpp"

#include <algorithm>

namespace pelorin_agent::platform::wayland {

using namespace std::chrono;

std::vector<milliseconds> idle_steps(uint64_t threshold_seconds) {
    // Below ten seconds a notice would come at many pauses in typing.
    constexpr uint64_t kBelow[] = {10, 30, 60};
    // The interfaces take the time in 32-bit milliseconds.
    threshold_seconds = std::clamp<uint64_t>(threshold_seconds, 1, UINT32_MAX / 1000);
    std::vector<milliseconds> out;
    for (uint64_t s : kBelow)
        if (s < threshold_seconds) out.push_back(seconds(s));
    out.push_back(seconds(threshold_seconds));
    return out;
}

IdleTracker::IdleTracker(std::vector<milliseconds> steps) : steps_(std::move(steps)) {}

void IdleTracker::idled(size_t step, IdleClock::time_point at) {
    if (step >= steps_.size()) return;
    measured(steps_[step], at);
}

void IdleTracker::measured(milliseconds idle, IdleClock::time_point at) {
    const auto input = at - idle;
    // The earliest input time told is the best: a later notice cannot mean later input.
    if (!last_input_ || input < *last_input_) last_input_ = input;
}

void IdleTracker::resumed() {
    last_input_.reset();
}

uint64_t IdleTracker::seconds(IdleClock::time_point now) const {
    if (!last_input_ || now <= *last_input_) return 0;
    return uint64_t(duration_cast<std::chrono::seconds>(now - *last_input_).count());
}

}  // namespace pelorin_agent::platform::wayland
