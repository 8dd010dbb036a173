#include "commands/service_control.hpp"

#include "sampling/services.hpp"

namespace pelorin_agent::commands {

using utils::async::Task;
using utils::json::OrderedJson;

Task<void> start_background_services() {
    auto start = sampling::start_all_background_services();
    co_await std::move(start);
}

void stop_background_services() {
    sampling::stop_all_background_services();
}

void pause_background_services() {
    sampling::pause_all_background_services();
}

void resume_background_services() {
    sampling::resume_all_background_services();
}

Task<sampling::BackgroundServiceState> get_background_service_state() {
    auto copy = sampling::get_service_state();
    co_return co_await std::move(copy);
}

namespace {

Task<Result<OrderedJson>> run_start(Json, CommandContext) {
    auto start = start_background_services();
    co_await std::move(start);
    co_return nullptr;
}

// A command that only writes a flag.
template <void (*Write)()>
Task<Result<OrderedJson>> run_flag_write(Json, CommandContext) {
    Write();
    co_return nullptr;
}

Task<Result<OrderedJson>> run_get_state(Json, CommandContext) {
    auto copy = get_background_service_state();
    const sampling::BackgroundServiceState state = co_await std::move(copy);
    co_return sampling::to_json(state);
}

}  // namespace

CommandList service_control_commands() {
    return {
        {"start_background_services", run_start},
        {"stop_background_services", run_flag_write<stop_background_services>},
        {"pause_background_services", run_flag_write<pause_background_services>},
        {"resume_background_services", run_flag_write<resume_background_services>},
        {"get_background_service_state", run_get_state},
    };
}

}  // namespace pelorin_agent::commands
