#include "sampling/sampling.hpp"

#include <array>
#include <cstdlib>
#include <string_view>

#include "storage/storage.hpp"
#include "storage/work_session.hpp"
#include "utils/logging.hpp"
#include "utils/text.hpp"
#include "utils/time_text.hpp"
#include "utils/wake_signal.hpp"

namespace pelorin_agent::sampling {
namespace {

struct SharedServiceState {
    utils::async::AsyncRwLock lock;
    BackgroundServiceState state;
};

SharedServiceState& BACKGROUND_SERVICES() {
    static auto* shared = new SharedServiceState;  // never destroyed, like the runtime
    return *shared;
}

std::array<std::atomic<bool>, 6> g_loop_alive{};

std::atomic<bool>& alive(Loop loop) {
    return g_loop_alive[size_t(loop)];
}

std::function<Task<void>(Loop)>& loop_end_hook() {
    static auto* hook = new std::function<Task<void>(Loop)>;  // never destroyed, like the runtime
    return *hook;
}

utils::async::WakeSignal& restart_signal(Loop loop) {
    static auto* signals = new std::array<utils::async::WakeSignal, 6>;  // never destroyed either
    return (*signals)[size_t(loop)];
}

// The slot step of the hand-over.
//   start: SERVICES_RUNNING = true, then claim the slot (exchange)
//   loop:  free the slot, then read SERVICES_RUNNING
// Each side writes one flag and then reads the other's; with all four operations sequentially
// consistent, at least one side sees the other's write: the start gets the slot, or the loop
// sees the start and takes its slot back. Weaker orders allow both to miss, and no loop runs.
bool hand_over(Loop loop) {
    alive(loop).store(false, std::memory_order_seq_cst);
    return SERVICES_RUNNING.load(std::memory_order_seq_cst) && claim_loop(loop);
}

// What the service state keeps of a loop; nothing for the loops it leaves out.
struct StateFields {
    bool BackgroundServiceState::*running = nullptr;
    std::optional<utils::clock::UtcTime> BackgroundServiceState::*started = nullptr;
};

StateFields state_fields(Loop loop) {
    using S = BackgroundServiceState;
    switch (loop) {
        case Loop::AppFocus:
            return {&S::app_focus_running, &S::last_app_check};
        case Loop::Heartbeat:
            return {&S::heartbeat_running, &S::last_heartbeat};
        case Loop::IdleDetection:
            return {&S::idle_detection_running, &S::last_idle_check};
        default:
            return {};
    }
}

// A loop that begins again, as a fresh copy would: its start time, then its own reset.
Task<void> stamp_new_start(const ServiceLoop& spec) {
    if (const auto field = start_time(spec.loop)) {
        const utils::clock::UtcTime now = utils::clock::now_utc();
        std::function<void(BackgroundServiceState&)> stamp =
            [field, now](BackgroundServiceState& s) { s.*field = now; };
        co_await update_service_state(std::move(stamp));
    }
    if (spec.on_restart) spec.on_restart();
}

utils::json::OrderedJson time_or_null(const std::optional<utils::clock::UtcTime>& t) {
    if (!t) return nullptr;
    return utils::time_text::format_rfc3339_z(*t);
}

}  // namespace

bool is_services_running() {
    return SERVICES_RUNNING.load(std::memory_order_relaxed);
}
bool is_services_paused() {
    return SERVICES_PAUSED.load(std::memory_order_relaxed);
}

void mark_services_running() {
    // Ordered against a loop that hands over its slot meanwhile (hand_over).
    SERVICES_RUNNING.store(true, std::memory_order_seq_cst);
    SERVICES_PAUSED.store(false, std::memory_order_relaxed);
}

void stop_all_background_services() {
    SERVICES_RUNNING.store(false, std::memory_order_relaxed);
}
void pause_all_background_services() {
    SERVICES_PAUSED.store(true, std::memory_order_relaxed);
}
void resume_all_background_services() {
    SERVICES_PAUSED.store(false, std::memory_order_relaxed);
}

Task<bool> is_authenticated() {
    auto token = co_await storage::get_device_token();
    co_return token.ok() && !token->empty();
}

Task<bool> is_clocked_in() {
    auto session = storage::work_session::get_current_session();
    co_return session.ok() && session->has_value();
}

Task<bool> should_services_run() {
    const bool authenticated = co_await is_authenticated();
    const bool clocked_in = co_await is_clocked_in();
    const bool running = is_services_running();
    const bool paused = is_services_paused();
    const bool result = authenticated && clocked_in && running && !paused;
    utils::logging::debug(kTarget,
                          "Service check: auth={}, clocked_in={}, running={}, paused={}, "
                          "should_run={}",
                          authenticated, clocked_in, running, paused, result);
    co_return result;
}

utils::json::OrderedJson to_json(const BackgroundServiceState& s) {
    utils::json::OrderedJson j;
    j["app_focus_running"] = s.app_focus_running;
    j["heartbeat_running"] = s.heartbeat_running;
    j["idle_detection_running"] = s.idle_detection_running;
    j["last_app_check"] = time_or_null(s.last_app_check);
    j["last_heartbeat"] = time_or_null(s.last_heartbeat);
    j["last_idle_check"] = time_or_null(s.last_idle_check);
    return j;
}

Task<void> update_service_state(std::function<void(BackgroundServiceState&)> change) {
    auto& shared = BACKGROUND_SERVICES();
    auto guard = co_await shared.lock.write();
    change(shared.state);
}

Task<BackgroundServiceState> get_service_state() {
    auto& shared = BACKGROUND_SERVICES();
    auto guard = co_await shared.lock.read();
    BackgroundServiceState copy = shared.state;
    co_return copy;
}

bool BackgroundServiceState::*running_flag(Loop loop) {
    return state_fields(loop).running;
}

std::optional<utils::clock::UtcTime> BackgroundServiceState::*start_time(Loop loop) {
    return state_fields(loop).started;
}

bool claim_loop(Loop loop) {
    return !alive(loop).exchange(true, std::memory_order_seq_cst);
}

bool is_loop_alive(Loop loop) {
    return alive(loop).load();
}

// A copy started once the slot is free writes its flag under the same lock, so after ours.
Task<void> release_loop(Loop loop) {
    const auto flag = running_flag(loop);
    if (!flag) {
        alive(loop).store(false);
        co_return;
    }
    auto& shared = BACKGROUND_SERVICES();
    auto guard = co_await shared.lock.write();
    alive(loop).store(false);
    shared.state.*flag = false;
}

Task<bool> release_loop_or_continue(Loop loop) {
    // A start that ran after our check but before the release found the slot taken and
    // started nothing: this loop is then the one that must go on.
    const auto flag = running_flag(loop);
    if (!flag) co_return hand_over(loop);
    auto& shared = BACKGROUND_SERVICES();
    auto guard = co_await shared.lock.write();
    const bool go_on = hand_over(loop);
    if (!go_on) shared.state.*flag = false;
    co_return go_on;
}

void set_loop_end_hook_for_testing(std::function<Task<void>(Loop)> hook) {
    loop_end_hook() = std::move(hook);
}

void restart_loop(Loop loop) {
    restart_signal(loop).notify();
}

Task<void> run_service_loop(ServiceLoop spec) {
    auto& restart = restart_signal(spec.loop);
    utils::async::Interval interval(spec.period);
    while (true) {
        // A start before the check is answered by it.
        restart.take();
        const bool run = co_await should_services_run();
        if (run) {
            co_await spec.pass();
        } else if (!is_services_running()) {
            const bool go_on = co_await release_loop_or_continue(spec.loop);
            if (!go_on) break;
        } else if (spec.on_skipped) {
            spec.on_skipped();
        }
        // A start after a pass that did nothing begins the schedule again, its first tick at
        // once; after a pass that did its work, the loop keeps its phase.
        while (true) {
            const bool ticked = co_await interval.tick(restart);
            if (ticked) break;
            restart.take();
            if (run) continue;
            interval.begin_again();
            co_await stamp_new_start(spec);
        }
    }
    if (auto& hook = loop_end_hook()) {
        auto ending = hook(spec.loop);
        co_await std::move(ending);
    }
}

std::chrono::seconds service_period(std::chrono::seconds normal,
                                    std::chrono::seconds short_period) {
    const char* value = std::getenv("PELORIN_DEV_SHORT_INTERVALS");
    if (!value) return normal;
    const std::string_view text(value);
    return utils::text::decode_utf8_lossy(text) == text ? short_period : normal;
}

}  // namespace pelorin_agent::sampling
