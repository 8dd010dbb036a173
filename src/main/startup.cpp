#include "main/startup.hpp"

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <string_view>

#include "api/app_rules.hpp"
#include "sampling/clock_out_retry.hpp"
#include "sampling/power_state.hpp"
#include "sampling/sampling.hpp"
#include "sampling/services.hpp"
#include "storage/app_usage.hpp"
#include "storage/database.hpp"
#include "utils/logging.hpp"
#include "utils/text.hpp"

namespace pelorin_agent::main {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTarget = "pelorin_agent";

}  // namespace

std::vector<StartupStep> startup_steps() {
    using utils::async::Task;
    return {
        {"database",
         []() -> Task<void> {
             if (auto done = storage::database::init(); !done)
                 utils::logging::error(kTarget, "Failed to initialize database: {}",
                                       utils::text::escape_control(done.error().message()));
             co_return;
         }},
        {"app usage database",
         []() -> Task<void> {
             if (auto done = storage::app_usage::init_app_usage_db(); !done)
                 utils::logging::error(kTarget, "Failed to initialize app usage database: {}",
                                       utils::text::escape_control(done.error().message()));
             co_return;
         }},
        {"app rules", []() -> Task<void> { co_await api::app_rules::initialize_app_rules(); }},
        {"power monitoring",
         []() -> Task<void> { co_await sampling::power_state::init_power_monitoring(); }},
        {"service flags",
         []() -> Task<void> {
             sampling::mark_services_running();
             co_return;
         }},
        {"drain loops", []() -> Task<void> { co_await sampling::start_drain_loops(); }},
        {"queued clock out",
         []() -> Task<void> {
             auto executor = co_await boost::asio::this_coro::executor;
             sampling::clock_out_retry::keep_trying(executor, true);
         }},
        {"delayed service start",
         []() -> Task<void> {
             auto executor = co_await boost::asio::this_coro::executor;
             utils::async::spawn_detached(executor, start_services_when_ready(),
                                          "delayed service start");
         }},
    };
}

utils::async::Task<void> run_startup_steps(std::vector<StartupStep> steps) {
    for (const StartupStep& step : steps) {
        std::optional<std::string> failure;
        try {
            auto task = step.run();
            co_await std::move(task);
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "unknown exception";
        }
        if (failure)
            utils::logging::error(kTarget, "Start-up step {} failed: {}", step.name,
                                  utils::text::escape_control(*failure));
    }
}

utils::async::Task<void> run_startup_tasks() {
    auto steps = run_startup_steps(startup_steps());
    co_await std::move(steps);
}

utils::async::Task<void> start_services_when_ready() {
    co_await utils::async::sleep_for(1s);
    bool ready = co_await sampling::is_authenticated();
    if (ready) ready = co_await sampling::is_clocked_in();
    if (!ready) {
        utils::logging::info(
            kTarget,
            "User is not authenticated or not clocked in, services will start after clock-in");
        co_return;
    }
    utils::logging::info(kTarget,
                         "User is authenticated and clocked in, starting background services");
    co_await sampling::start_all_background_services();
}

}  // namespace pelorin_agent::main
