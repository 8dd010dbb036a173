#include "commands/idle.hpp"

#include <string_view>

namespace pelorin_agent::commands {
namespace {

using utils::async::Task;
using utils::json::OrderedJson;

Task<Result<OrderedJson>> run_get_idle_time(Json, CommandContext) {
    auto reading = get_idle_time();
    const uint64_t seconds = co_await std::move(reading);
    co_return OrderedJson(seconds);
}

Task<Result<OrderedJson>> run_get_detailed_idle_info(Json, CommandContext) {
    auto reading = get_detailed_idle_info();
    const auto info = co_await std::move(reading);
    co_return sampling::idle_detector::to_json(info);
}

}  // namespace

Task<uint64_t> get_idle_time() {
    co_return sampling::idle_detector::read_idle_seconds(kTarget);
}

Task<sampling::idle_detector::DetailedIdleInfo> get_detailed_idle_info() {
    auto info = sampling::idle_detector::get_detailed_idle_info();
    co_return co_await std::move(info);
}

CommandList idle_commands() {
    return {
        {"get_idle_time", run_get_idle_time},
        {"get_detailed_idle_info", run_get_detailed_idle_info},
    };
}

}  // namespace pelorin_agent::commands
