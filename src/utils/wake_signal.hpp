// A sleep that another task can cut short, on Asio timers and on a test's fake clock alike.
#pragma once

#include <memory>
#include <mutex>

#include "utils/async.hpp"
#include "utils/clock.hpp"

namespace pelorin_agent::utils::async {

namespace detail {
struct WakeSleeper;
}

// A note from any thread to the task that sleeps on it. The note stays until the task takes
// it, so one given while the task is busy ends its next sleep at once.
class WakeSignal {
  public:
    WakeSignal() = default;
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    // Leaves the note and wakes the task sleeping on it now, if one is.
    void notify();
    // Whether a note came since the last take; clears it.
    bool take();
    // Until the deadline of clock::now_steady() or a note, whichever comes first; the note
    // stays for take(). One task at a time sleeps on a signal.
    Task<void> sleep_until(clock::SteadyTime deadline);

  private:
    std::mutex m_;
    bool noted_ = false;
    std::weak_ptr<detail::WakeSleeper> sleeper_;
};

}  // namespace pelorin_agent::utils::async
