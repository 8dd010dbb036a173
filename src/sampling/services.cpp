#include "sampling/services.hpp"

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <exception>
#include <functional>
#include <optional>

#include "api/job_polling.hpp"
#include "sampling/app_focus.hpp"
#include "sampling/drain.hpp"
#include "sampling/heartbeat.hpp"
#include "sampling/idle_detection.hpp"
#include "sampling/sampling.hpp"

namespace pelorin_agent::sampling {
namespace {

using utils::async::Task;
using utils::clock::UtcTime;

// A service task as the service state sees it: running from its start, with the time it
// started. The loop clears the flag itself, together with its slot (release_loop_or_continue).
Task<void> tracked(Task<void> service, Loop loop) {
    const UtcTime started = utils::clock::now_utc();
    const auto running = running_flag(loop);
    const auto started_at = start_time(loop);
    std::function<void(BackgroundServiceState&)> on_start = [running, started_at,
                                                             started](BackgroundServiceState& s) {
        s.*running = true;
        s.*started_at = started;
    };
    co_await update_service_state(std::move(on_start));
    co_await std::move(service);
}

// Runs a loop that holds its slot. A loop that ends by an exception gives its slot back, so the
// next start can run it again; the exception still reaches the task's log line.
Task<void> holding_slot(Loop loop, Task<void> service) {
    std::exception_ptr failure;
    try {
        co_await std::move(service);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await release_loop(loop);
        std::rethrow_exception(failure);
    }
}

struct ServiceTask {
    Loop loop;
    Task<void> (*service)();
    const char* name;
};

// Set once the start-up task has started the drain loops. Until then the services' starts
// leave them alone: the first start is the start-up task's, after its rules sync.
std::atomic<bool> g_drain_loops_started{false};

Task<void> spawn_free_drain_loops() {
    auto executor = co_await boost::asio::this_coro::executor;
    if (claim_loop(Loop::QueueProcessing))
        utils::async::spawn_detached(
            executor, holding_slot(Loop::QueueProcessing, start_queue_processing_service()),
            "queue processing");
    if (claim_loop(Loop::Sync))
        utils::async::spawn_detached(executor, holding_slot(Loop::Sync, start_sync_service()),
                                     "sync");
}

constexpr ServiceTask kServiceTasks[] = {
    {Loop::AppFocus, app_focus::start_sampling, "app focus"},
    {Loop::Heartbeat, heartbeat::start_heartbeat_service, "heartbeat"},
    {Loop::IdleDetection, start_idle_detection_service, "idle detection"},
    {Loop::JobPolling, api::job_polling::start_job_polling, "job polling"},
};

}  // namespace

Task<void> start_all_background_services() {
    mark_services_running();
    auto executor = co_await boost::asio::this_coro::executor;
    for (const ServiceTask& task : kServiceTasks) {
        if (!claim_loop(task.loop)) {
            restart_loop(task.loop);
            continue;
        }
        Task<void> service =
            start_time(task.loop) ? tracked(task.service(), task.loop) : task.service();
        utils::async::spawn_detached(executor, holding_slot(task.loop, std::move(service)),
                                     task.name);
    }
    if (g_drain_loops_started.load()) co_await spawn_free_drain_loops();
}

Task<void> start_drain_loops() {
    g_drain_loops_started.store(true);
    co_await spawn_free_drain_loops();
}

}  // namespace pelorin_agent::sampling
