// Draining the offline queue: the queue-processing loop (every 10 s), the sync loop (every
// 30 s, after checking that the backend accepts the token), and the batches that the sync
// command and clock-out run as well. Every drain holds one lock for its batch, so drains that
// overlap never send a row twice: drains of one process take turns, and a drain that finds the
// lock held by another process on the same data folder skips its batch (the sync command waits
// for it first, up to 30 s). A row the backend accepted is never sent again: when the database
// refuses its mark, the batch ends there, and the mark is written before that queue sends again
// (the folder's lock is kept meanwhile, so no other process sends it either).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "utils/async.hpp"
#include "utils/error.hpp"

namespace pelorin_agent::sampling {

// Loops on the QueueProcessing and Sync slots, which the caller has claimed. Each pass drains
// while a device token is held; a loop ends at the first pass that finds the services stopped.
utils::async::Task<void> start_queue_processing_service();
utils::async::Task<void> start_sync_service(
    std::chrono::milliseconds online_timeout = std::chrono::seconds(5));

// The backend answered GET /api/auth/simple-session with the held token with a 2xx status
// within the time-out. No token, or no address: false without a request.
utils::async::Task<bool> is_online(std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace pelorin_agent::sampling

namespace pelorin_agent::sampling::drain {

// Held by every drain of this process for its batch, and with it an advisory lock on a file of
// the data folder that every process on the folder takes.
utils::async::AsyncMutex& QUEUE_DRAIN_LOCK();

// Who drains. It picks the log lines and what a failed send does to its row:
// - the two loops count only an answered refusal (a status outside 200..299) as a failed
//   attempt; a send that made no request (no address or token), got no answer (connect, TLS,
//   time-out) or whose answer says "not now" (any 5xx, 408, 429: a backend down behind its
//   proxy) costs nothing and ends the pass;
// - the sync command leaves a failed row as it was and logs nothing;
// - clock-out counts every failure against the row;
// - the sends of a queued clock-out alone (its retries, and before a clock-in or a change of
//   sign-in) count as the loops do.
enum class Drainer { QueueProcessing, Sync, OnDemand, ClockOut, QueuedClockOut };

struct BatchResult {
    int32_t sent = 0;          // rows sent and then marked processed (also marks that waited)
    bool interrupted = false;  // a loop's send got no verdict and the rest of the batch was left
    bool skipped = false;      // the data folder's lock was held elsewhere (or could not be had)
    std::optional<Error> last_error;  // of the last send that failed
};

struct PassResult {
    BatchResult heartbeats;
    BatchResult events;
};

// Up to 10 pending rows, oldest first, one after the other; takes QUEUE_DRAIN_LOCK for the
// batch (the caller must not hold it) and then the data folder's, or skips the batch; a lock
// file that cannot be opened is logged once and the batch goes on. The marks that waited are
// written first; while one is still refused, nothing is sent. A failed read of the queue is an
// empty batch.
utils::async::Task<BatchResult> send_pending_heartbeats_batch(Drainer drainer);
utils::async::Task<BatchResult> send_pending_events_batch(Drainer drainer);

// Whether a failed send was the backend's verdict on the row (a refusal, but not "not now").
bool is_verdict(const Error& error);

// The pending "clock_out" rows alone, oldest first, under the same locks, each with its own
// time as the envelope's.
utils::async::Task<BatchResult> send_pending_clock_outs();

// Runs `work` holding QUEUE_DRAIN_LOCK and the data folder's lock, for a send of a queued row
// outside the batches; false, without running it, when the folder's lock is held elsewhere.
utils::async::Task<bool> run_under_drain_locks(std::function<utils::async::Task<void>()> work);
// From within such `work`: the event row was sent but its mark was refused; it is written
// before the queue sends again, as a batch's would be.
void keep_event_mark(int64_t id);

// One batch of heartbeats, then one of events, under one hold of QUEUE_DRAIN_LOCK. When the
// heartbeats were interrupted, no event is tried.
utils::async::Task<PassResult> drain_once(Drainer drainer);

}  // namespace pelorin_agent::sampling::drain
