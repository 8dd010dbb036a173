// A clock that moves only when the test moves it. Tasks sleeping on it (utils::async sleeps and
// intervals) wake when the test advances it past their deadline. Tasks still asleep when it goes
// are destroyed with it, or before, with their io_context, whichever goes first.
#pragma once

#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "utils/async.hpp"
#include "utils/clock.hpp"

namespace pelorin_agent::testing {

class FakeClock : public utils::clock::TimeSource, public utils::async::TimerSource {
  public:
    explicit FakeClock(utils::clock::UtcTime start) : utc_(start) {
        utils::clock::set_source(this);
        utils::async::set_timer_source(this);
    }
    ~FakeClock() override {
        utils::async::set_timer_source(nullptr);
        utils::clock::set_source(nullptr);
    }

    utils::clock::UtcTime now_utc() override {
        std::lock_guard lock(m_);
        return utc_;
    }
    utils::clock::SteadyTime now_steady() override {
        std::lock_guard lock(m_);
        return steady_;
    }

    void wait_until(utils::clock::SteadyTime deadline,
                    std::unique_ptr<utils::async::Waiter> waiter) override {
        {
            std::lock_guard lock(m_);
            if (deadline > steady_) {
                sleepers_.emplace(deadline, std::move(waiter));
                return;
            }
        }
        waiter->resume();
    }

    // Moves both clocks forward and wakes every sleeper now due. A negative step moves only the
    // wall clock back (the steady clock never goes back).
    template <class Duration>
    void advance(Duration d) {
        std::vector<std::unique_ptr<utils::async::Waiter>> due;
        {
            std::lock_guard lock(m_);
            utc_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d);
            if (d.count() > 0) steady_ += d;
            while (!sleepers_.empty() && sleepers_.begin()->first <= steady_) {
                due.push_back(std::move(sleepers_.begin()->second));
                sleepers_.erase(sleepers_.begin());
            }
        }
        for (auto& w : due) w->resume();
    }
    // Moves only the wall clock (a clock set by the user, or time lost in sleep).
    template <class Duration>
    void jump_wall_clock(Duration d) {
        std::lock_guard lock(m_);
        utc_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d);
    }
    void set_utc(utils::clock::UtcTime t) {
        std::lock_guard lock(m_);
        utc_ = t;
    }
    size_t sleeping() {
        std::lock_guard lock(m_);
        return sleepers_.size();
    }
    // How many sleep with a deadline at most `d` from now: tells a short sleep from the loops'.
    template <class Duration>
    size_t due_within(Duration d) {
        std::lock_guard lock(m_);
        return size_t(std::distance(sleepers_.begin(), sleepers_.upper_bound(steady_ + d)));
    }

  private:
    std::mutex m_;
    utils::clock::UtcTime utc_;
    utils::clock::SteadyTime steady_{};
    std::multimap<utils::clock::SteadyTime, std::unique_ptr<utils::async::Waiter>> sleepers_;
};

}  // namespace pelorin_agent::testing
