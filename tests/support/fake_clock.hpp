// A clock that moves only when the test moves it.
#pragma once

#include <mutex>

#include "utils/clock.hpp"

namespace pelorin_agent::testing {

class FakeClock : public utils::clock::TimeSource {
public:
    explicit FakeClock(utils::clock::UtcTime start) : utc_(start) {
        utils::clock::set_source(this);
    }
    ~FakeClock() override { utils::clock::set_source(nullptr); }

    utils::clock::UtcTime now_utc() override {
        std::lock_guard lock(m_);
        return utc_;
    }
    utils::clock::SteadyTime now_steady() override {
        std::lock_guard lock(m_);
        return steady_;
    }
    // Moves both clocks forward (or the wall clock back, with a negative step).
    template <class Duration>
    void advance(Duration d) {
        std::lock_guard lock(m_);
        utc_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d);
        if (d.count() > 0) steady_ += d;
    }
    void set_utc(utils::clock::UtcTime t) {
        std::lock_guard lock(m_);
        utc_ = t;
    }

private:
    std::mutex m_;
    utils::clock::UtcTime utc_;
    utils::clock::SteadyTime steady_{};
};

}  // namespace pelorin_agent::testing
