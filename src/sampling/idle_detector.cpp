#include "sampling/idle_detector.hpp"

#include <chrono>
#include <cstdlib>
#include <string_view>

#include "platform/front_app.hpp"
#include "utils/logging.hpp"
#include "utils/text.hpp"
#include "utils/time_text.hpp"

namespace pelorin_agent::sampling::idle_detector {
namespace {

using namespace std::chrono;

constexpr std::string_view kIdleDetectorTarget = "pelorin_agent::sampling::idle_detector";
constexpr uint64_t kDefaultThresholdSeconds = 120;

// The earliest time reported: the first whole day the clock type holds. A
// nonsensical idle reading of centuries ends here instead of overflowing.
const utils::clock::UtcTime kEarliest{floor<days>(utils::clock::UtcTime::min()) + days{1}};

utils::clock::UtcTime before(utils::clock::UtcTime now, uint64_t seconds_back) {
    // In whole seconds: the span can exceed what nanoseconds hold.
    const auto room =
        (floor<std::chrono::seconds>(now) - floor<std::chrono::seconds>(kEarliest)).count();
    if (room < 0 || seconds_back > uint64_t(room)) return kEarliest;
    return now - std::chrono::seconds{int64_t(seconds_back)};
}

}  // namespace

uint64_t read_idle_seconds(std::string_view log_target) {
    auto seconds = platform::query_idle_seconds();
    if (!seconds) {
        utils::logging::error(log_target, "Failed to get idle time: {}",
                              utils::text::escape_control(seconds.error().message()));
        return 0;
    }
    return *seconds;
}

utils::async::Task<uint64_t> get_idle_time() {
    co_return read_idle_seconds(kIdleDetectorTarget);
}

uint64_t get_idle_threshold() {
    const char* value = std::getenv("PELORIN_IDLE_THRESHOLD");
    if (!value) return kDefaultThresholdSeconds;
    // Digits only (after an optional "+"), so a text that is not valid UTF-8 is refused too.
    return utils::text::parse_unsigned<uint64_t>(value).value_or(kDefaultThresholdSeconds);
}

utils::async::Task<DetailedIdleInfo> get_detailed_idle_info() {
    const uint64_t idle = co_await get_idle_time();
    const uint64_t threshold = get_idle_threshold();
    const auto now = utils::clock::now_utc();
    const DetailedIdleInfo info{idle, threshold, idle >= threshold, before(now, idle)};
    co_return info;
}

utils::json::OrderedJson to_json(const DetailedIdleInfo& info) {
    utils::json::OrderedJson j;
    j["idle_time_seconds"] = info.idle_time_seconds;
    j["threshold_seconds"] = info.threshold_seconds;
    j["is_idle"] = info.is_idle;
    j["last_activity_time"] = utils::time_text::format_rfc3339_z(info.last_activity_time);
    return j;
}

}  // namespace pelorin_agent::sampling::idle_detector
