// The service supervisor: run flags, the run check every service loop asks, the shared service
// status, and the one loop shape of the background services.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>

#include "utils/async.hpp"
#include "utils/clock.hpp"
#include "utils/json.hpp"

namespace pelorin_agent::sampling {

// The log target of the module's lines.
inline constexpr std::string_view kTarget = "pelorin_agent::sampling";

using utils::async::Task;

// Process-wide run flags. Plain reads and writes need no ordering; a start and a loop handing
// over its slot order theirs (see release_loop_or_continue).
inline std::atomic<bool> SERVICES_RUNNING{false};
inline std::atomic<bool> SERVICES_PAUSED{false};

bool is_services_running();
bool is_services_paused();
void mark_services_running();
void stop_all_background_services();
void pause_all_background_services();
void resume_all_background_services();

// A device token is held and not empty.
Task<bool> is_authenticated();
// A work session is open; a database failure counts as not clocked in.
Task<bool> is_clocked_in();
// Authenticated, clocked in, running and not paused. Asks all four every time.
Task<bool> should_services_run();

struct BackgroundServiceState {
    bool app_focus_running = false;
    bool heartbeat_running = false;
    bool idle_detection_running = false;
    std::optional<utils::clock::UtcTime> last_app_check;
    std::optional<utils::clock::UtcTime> last_heartbeat;
    std::optional<utils::clock::UtcTime> last_idle_check;

    bool operator==(const BackgroundServiceState&) const = default;
};

utils::json::OrderedJson to_json(const BackgroundServiceState& state);

// Applies a change under the write lock of the process's one BackgroundServiceState.
Task<void> update_service_state(std::function<void(BackgroundServiceState&)> change);
Task<BackgroundServiceState> get_service_state();

// The loops of which at most one copy runs at a time.
enum class Loop { AppFocus, Heartbeat, IdleDetection, JobPolling, QueueProcessing, Sync };

// The service-state flag that shows the loop running; null for the loops the state leaves out.
bool BackgroundServiceState::*running_flag(Loop loop);
// Where the service state keeps the loop's start time; null for the loops it leaves out.
std::optional<utils::clock::UtcTime> BackgroundServiceState::*start_time(Loop loop);

// Marks a loop alive. False when a copy is alive already, so the caller starts none.
bool claim_loop(Loop loop);
bool is_loop_alive(Loop loop);
// Called by a loop that found SERVICES_RUNNING clear. Says whether it must end; when a start
// came in meanwhile, the loop keeps its slot and goes on, so a stop quickly followed by a start
// never leaves the services without a loop. A loop that ends frees its slot and clears its
// running flag under the service state's lock, so the flag of a copy started right after is
// never overwritten.
Task<bool> release_loop_or_continue(Loop loop);
// Frees a loop's slot and clears its flag unconditionally, for a loop that ended by an exception.
Task<void> release_loop(Loop loop);

// Tells the live copy of a service loop that the services were started. If its last pass did
// nothing because the services should not run, it begins again as a fresh copy would: its
// start time stamped, its pass at once and its period counted from then. A copy whose last
// pass did its work keeps its phase. Asked while a pass runs, it is answered right after that
// pass; asked while no copy runs, it is dropped.
void restart_loop(Loop loop);

// Awaited by a service loop that has given up its slot for good, before its task goes on to
// its clean-up and ends. Tests use it to start a new copy in exactly that window; empty: none.
void set_loop_end_hook_for_testing(std::function<Task<void>(Loop)> hook);

struct ServiceLoop {
    Loop loop;
    std::chrono::nanoseconds period;
    // One pass of work, run when the run check holds.
    std::function<Task<void>()> pass;
    // Run instead of a pass while the services are meant to run but the check fails.
    std::function<void()> on_skipped;
    // Run when the loop begins again (restart_loop), before its check.
    std::function<void()> on_restart = nullptr;
};

// The common loop: run check, pass or skip, end when the services are stopped, wait for the
// next tick of an Interval; restart_loop may have it begin again. Returns when the loop ends.
Task<void> run_service_loop(ServiceLoop spec);

// The period of a service: the short one when PELORIN_DEV_SHORT_INTERVALS is present with a
// valid UTF-8 value (the empty one included).
std::chrono::seconds service_period(std::chrono::seconds normal, std::chrono::seconds short_period);

}  // namespace pelorin_agent::sampling
