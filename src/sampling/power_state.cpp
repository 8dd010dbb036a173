#include "sampling/power_state.hpp"

#include <string_view>

#include "sampling/senders.hpp"
#include "sampling/stopping.hpp"
#include "storage/app_usage.hpp"
#include "storage/offline_queue.hpp"
#include "utils/clock.hpp"
#include "utils/logging.hpp"
#include "utils/text.hpp"
#include "utils/time_text.hpp"

namespace pelorin_agent::sampling::power_state {
namespace {

constexpr std::string_view kPowerStateTarget = "pelorin_agent::sampling::power_state";

std::string escaped(const Error& error) {
    return utils::text::escape_control(error.message());
}

// Live, or else queued: a stop waits until it is one or the other.
utils::async::Task<void> report_wake(utils::json::Json data) {
    const std::string type = "idle_end";
    const auto in_flight = begin_send();
    const Status sent = co_await send_event_to_backend(type, data);
    if (sent) co_return;
    utils::logging::error(kPowerStateTarget, "Failed to send wake idle_end event: {}",
                          escaped(sent.error()));
    const Status queued = storage::offline_queue::queue_event(type, data);
    if (!queued)
        utils::logging::error(kPowerStateTarget, "Failed to queue wake event: {}",
                              escaped(queued.error()));
}

}  // namespace

utils::async::Task<void> init_power_monitoring() {
    utils::logging::info(kPowerStateTarget, "Power state monitoring initialized");
    co_return;
}

utils::json::Json wake_event_data(uint64_t sleep_seconds) {
    utils::json::Json data;
    data["reason"] = "system_wake";
    data["timestamp"] = utils::time_text::format_rfc3339(utils::clock::now_utc());
    data["idle_time_seconds"] = sleep_seconds;
    data["sleep_duration_seconds"] = sleep_seconds;
    return data;
}

utils::async::Task<void> handle_system_wake(uint64_t sleep_seconds) {
    if (sleep_seconds == 0) co_return;
    utils::logging::info(kPowerStateTarget, "☀️ System woke up after {} seconds",
                         sleep_seconds);
    auto reporting = report_wake(wake_event_data(sleep_seconds));
    co_await std::move(reporting);

    const Status closed = co_await storage::app_usage::handle_system_wake();
    if (!closed)
        utils::logging::error(kPowerStateTarget, "Failed to update app usage after wake: {}",
                              escaped(closed.error()));
}

}  // namespace pelorin_agent::sampling::power_state
