#include "sampling/clock_out_retry.hpp"

#include <atomic>

#include "sampling/drain.hpp"
#include "sampling/stopping.hpp"
#include "storage/offline_queue.hpp"

namespace pelorin_agent::sampling::clock_out_retry {
namespace {

using utils::async::Task;

std::atomic<bool> running{false};

// A queue that cannot be read may still hold one.
bool still_waiting() {
    auto waiting = any_waiting();
    return !waiting || *waiting;
}

Task<void> run(bool at_once) {
    bool first = true;
    while (true) {
        if (!(first && at_once)) co_await utils::async::sleep_for(kPeriod);
        first = false;
        if (is_stopping()) break;
        if (still_waiting()) co_await drain::send_pending_clock_outs();
        if (still_waiting()) continue;
        running = false;
        // One queued while this copy was ending would wait without a loop.
        if (!still_waiting() || running.exchange(true)) co_return;
    }
    running = false;
}

}  // namespace

Result<bool> any_waiting() {
    auto rows = storage::offline_queue::get_pending_clock_outs();
    if (!rows) return rows.error();
    return !rows->empty();
}

void keep_trying(const boost::asio::any_io_executor& executor, bool at_once) {
    if (auto waiting = any_waiting(); waiting && !*waiting) return;
    if (running.exchange(true)) return;
    utils::async::spawn_detached(executor, run(at_once), "queued clock out");
}

bool is_running() {
    return running.load();
}

}  // namespace pelorin_agent::sampling::clock_out_retry
