// How long the user has been away from keyboard and pointer, and from when on that counts as idle.
#pragma once

#include <cstdint>
#include <string_view>

#include "utils/async.hpp"
#include "utils/clock.hpp"
#include "utils/json.hpp"

namespace pelorin_agent::sampling::idle_detector {

// Whole seconds since the last input; 0 when they cannot be read.
utils::async::Task<uint64_t> get_idle_time();
// The same reading, a tool that cannot be run logged under `log_target`.
uint64_t read_idle_seconds(std::string_view log_target);

// Seconds from which the user counts as idle: PELORIN_IDLE_THRESHOLD when it is a plain unsigned
// number (no blanks), else 120. Read anew on every call.
uint64_t get_idle_threshold();

struct DetailedIdleInfo {
    uint64_t idle_time_seconds = 0;
    uint64_t threshold_seconds = 0;
    bool is_idle = false;
    utils::clock::UtcTime last_activity_time{};

    bool operator==(const DetailedIdleInfo&) const = default;
};

utils::async::Task<DetailedIdleInfo> get_detailed_idle_info();

// {"idle_time_seconds","threshold_seconds","is_idle","last_activity_time"} in this order, the
// time as "2025-03-04T09:15:02.125Z".
utils::json::OrderedJson to_json(const DetailedIdleInfo& info);

}  // namespace pelorin_agent::sampling::idle_detector
