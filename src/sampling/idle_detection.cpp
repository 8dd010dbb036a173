#include "sampling/idle_detection.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "sampling/idle_detector.hpp"
#include "sampling/power_state.hpp"
#include "sampling/sampling.hpp"
#include "sampling/senders.hpp"
#include "sampling/stopping.hpp"
#include "storage/app_usage.hpp"
#include "storage/offline_queue.hpp"
#include "utils/clock.hpp"
#include "utils/logging.hpp"
#include "utils/text.hpp"
#include "utils/time_text.hpp"

namespace pelorin_agent::sampling {
namespace {

using namespace std::chrono_literals;
using utils::async::Task;
using utils::clock::UtcTime;

constexpr std::chrono::seconds kCheckInterval = 5s;
// A longer pause between two passes means the machine slept: the steady clock the timer runs
// on stops during sleep, the wall clock does not.
constexpr int64_t kWakeGapSeconds = 3 * kCheckInterval.count();

std::string escaped(const Error& error) {
    return utils::text::escape_control(error.message());
}

// Records the state and says whether it differs from the one seen before.
bool follow_idle_state(bool is_idle) {
    if (!IDLE_STATE_INITIALIZED.load(std::memory_order_relaxed)) {
        IDLE_STATE_INITIALIZED.store(true, std::memory_order_relaxed);
        LAST_IDLE_STATE.store(is_idle, std::memory_order_relaxed);
        return false;
    }
    if (is_idle == LAST_IDLE_STATE.load(std::memory_order_relaxed)) return false;
    LAST_IDLE_STATE.store(is_idle, std::memory_order_relaxed);
    return true;
}

Task<void> report_change(bool is_idle, uint64_t idle_seconds, uint64_t threshold) {
    const std::string type = is_idle ? "idle_start" : "idle_end";
    utils::json::Json data;
    data["idle_time_seconds"] = idle_seconds;
    data["threshold_seconds"] = threshold;
    data["is_idle"] = is_idle;
    data["timestamp"] = utils::time_text::format_rfc3339(utils::clock::now_utc());
    data["reason"] = "user_activity";

    utils::logging::debug(kTarget, "Sending idle event: {} (idle_time: {}s)", type, idle_seconds);
    const auto in_flight = begin_send();
    const Status sent = co_await send_event_to_backend(type, data);
    if (sent) {
        utils::logging::debug(kTarget, "✓ Idle event sent successfully");
        co_return;
    }
    utils::logging::warn(kTarget, "🔍 Failed to send idle event live, queuing for later: {}",
                         escaped(sent.error()));
    const Status queued = storage::offline_queue::queue_event(type, data);
    if (!queued)
        utils::logging::error(kTarget, "Failed to queue idle event: {}", escaped(queued.error()));
}

Task<void> check_once(UtcTime* last_check) {
    const UtcTime now = utils::clock::now_utc();
    // A wall clock set back gives a negative gap: no wake, the next gap counts from now.
    const int64_t gap = std::chrono::duration_cast<std::chrono::seconds>(now - *last_check).count();
    if (gap > kWakeGapSeconds) {
        utils::logging::warn(kTarget,
                             "⏰ Detected large time gap of {} seconds - system may have been "
                             "sleeping",
                             gap);
        co_await power_state::handle_system_wake(uint64_t(gap));
        IDLE_STATE_INITIALIZED.store(false, std::memory_order_relaxed);
    }
    *last_check = now;

    const UtcTime checked = utils::clock::now_utc();
    std::function<void(BackgroundServiceState&)> stamp = [checked](BackgroundServiceState& s) {
        s.last_idle_check = checked;
    };
    co_await update_service_state(std::move(stamp));

    const uint64_t idle_seconds = co_await idle_detector::get_idle_time();
    const uint64_t threshold = idle_detector::get_idle_threshold();
    const bool is_idle = idle_seconds >= threshold;
    const bool changed = follow_idle_state(is_idle);

    co_await storage::app_usage::update_current_session(is_idle);
    if (changed) co_await report_change(is_idle, idle_seconds, threshold);
}

}  // namespace

Task<void> start_idle_detection_service() {
    UtcTime last_check = utils::clock::now_utc();
    ServiceLoop loop{Loop::IdleDetection, kCheckInterval,
                     [&last_check] { return check_once(&last_check); },
                     // The state seen before a pause, a sign-out or a clock-out no longer holds.
                     [] { IDLE_STATE_INITIALIZED.store(false, std::memory_order_relaxed); },
                     // A start is no wake: the gap counts from it, as for a fresh copy.
                     [&last_check] { last_check = utils::clock::now_utc(); }};
    co_await run_service_loop(std::move(loop));
}

}  // namespace pelorin_agent::sampling
