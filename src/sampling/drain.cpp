#include "sampling/drain.hpp"

#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/http.hpp"
#include "sampling/sampling.hpp"
#include "sampling/senders.hpp"
#include "sampling/stopping.hpp"
#include "storage/database.hpp"
#include "storage/offline_queue.hpp"
#include "storage/storage.hpp"
#include "utils/clock.hpp"
#include "utils/json.hpp"
#include "utils/logging.hpp"
#include "utils/text.hpp"

namespace pelorin_agent::sampling {
namespace drain {
namespace {

using utils::async::Task;
using utils::text::escape_control;
namespace queue = storage::offline_queue;

constexpr std::string_view kCommandsTarget = "pelorin_agent::commands";

enum class Kind { Heartbeat, Event };

// One queue row, whichever table it came from.
struct Item {
    int64_t id = 0;
    std::string event_type;  // events only
    utils::json::Json data;
    std::string debug;                              // events only: the row's debug form
    std::optional<utils::clock::UtcTime> own_time;  // a queued clock-out's: the day's end
};

bool is_loop(Drainer d) {
    return d == Drainer::QueueProcessing || d == Drainer::Sync || d == Drainer::QueuedClockOut;
}

std::string_view noun(Kind kind) {
    return kind == Kind::Heartbeat ? "heartbeat" : "event";
}

// Whether a failed send was the backend's verdict on the row: an answered refusal, unless the
// backend or a proxy in front of it says "not now" (any 5xx, 408, 429).
bool judged(const Error& error) {
    if (error.kind() != ErrorKind::Refused) return false;
    const int status = error.http_status();
    return !(status == 408 || status == 429 || (status >= 500 && status <= 599));
}

Task<Status> send_item(Kind kind, const Item& item) {
    if (kind == Kind::Heartbeat) co_return co_await send_heartbeat_to_backend(item.data);
    co_return co_await send_event_to_backend(item.event_type, item.data, item.own_time);
}

Status mark_processed(Kind kind, int64_t id) {
    return kind == Kind::Heartbeat ? queue::mark_heartbeat_processed(id)
                                   : queue::mark_event_processed(id);
}

Status mark_failed(Kind kind, int64_t id) {
    return kind == Kind::Heartbeat ? queue::mark_heartbeat_failed(id)
                                   : queue::mark_event_failed(id);
}

void log_before_send(Drainer drainer, Kind kind, const Item& item) {
    if (kind != Kind::Event) return;
    if (drainer == Drainer::QueueProcessing)
        utils::logging::debug(kTarget, "Sending event: 1");
    else if (drainer == Drainer::Sync)
        utils::logging::debug(kTarget, "Sending event: {}", escape_control(item.debug));
}

void log_send_failure(Drainer drainer, Kind kind, const Item& item, const Error& error) {
    const std::string message = escape_control(error.message());
    switch (drainer) {
        case Drainer::QueueProcessing:
            if (kind == Kind::Heartbeat)
                utils::logging::error(kTarget, "Failed to send heartbeat4: {}", message);
            else
                utils::logging::error(kTarget, "Failed to send event: {}", message);
            break;
        case Drainer::Sync:
            utils::logging::error(kTarget, "Failed to sync {} {}: {}", noun(kind), item.id,
                                  message);
            break;
        case Drainer::ClockOut:
            utils::logging::warn(kCommandsTarget, "Clock out: Failed to send queued {} {}: {}",
                                 noun(kind), item.id, message);
            break;
        case Drainer::QueuedClockOut:
            utils::logging::warn(kCommandsTarget,
                                 "Clock out: Failed to send queued clock out {}: {}", item.id,
                                 message);
            break;
        case Drainer::OnDemand:
            break;
    }
}

void log_mark_failure(Drainer drainer, Kind kind, int64_t id, std::string_view outcome,
                      const Error& error) {
    const std::string message = escape_control(error.message());
    switch (drainer) {
        case Drainer::QueueProcessing:
        case Drainer::Sync:
            utils::logging::error(kTarget, "Failed to mark {} as {}: {}", noun(kind), outcome,
                                  message);
            break;
        case Drainer::OnDemand:
            utils::logging::error(kCommandsTarget, "Sync: Failed to mark queued {} {} as {}: {}",
                                  noun(kind), id, outcome, message);
            break;
        case Drainer::ClockOut:
        case Drainer::QueuedClockOut:
            utils::logging::warn(kCommandsTarget,
                                 "Clock out: Failed to mark queued {} {} as {}: {}", noun(kind), id,
                                 outcome, message);
            break;
    }
}

// The rows the backend accepted whose mark the database would not take (its write lock held
// by another connection). They are marked before that queue sends anything again, so an
// accepted row is never sent twice. Touched only under QUEUE_DRAIN_LOCK.
struct UnwrittenMarks {
    std::vector<int64_t> heartbeats, events;

    std::vector<int64_t>& of(Kind kind) { return kind == Kind::Heartbeat ? heartbeats : events; }
    bool empty() const { return heartbeats.empty() && events.empty(); }
};

UnwrittenMarks& unwritten_marks() {
    static auto* marks = new UnwrittenMarks;
    return *marks;
}

// Writes the marks that waited, oldest first, up to the first the database still refuses.
// How many were written; none left waiting is `done`.
struct Catchup {
    int32_t written = 0;
    bool done = true;
};

Catchup write_unwritten_marks(Drainer drainer, Kind kind) {
    Catchup catchup;
    auto& waiting = unwritten_marks().of(kind);
    while (!waiting.empty()) {
        const int64_t id = waiting.front();
        if (auto marked = mark_processed(kind, id); !marked) {
            log_mark_failure(drainer, kind, id, "processed", marked.error());
            catchup.done = false;
            break;
        }
        waiting.erase(waiting.begin());
        ++catchup.written;
    }
    return catchup;
}

Task<BatchResult> run_batch(Drainer drainer, Kind kind, std::vector<Item> items) {
    BatchResult result;
    for (const Item& item : items) {
        // Held until the outcome is recorded: a stop lets this send finish and starts no other.
        const auto in_flight = begin_send();
        if (!in_flight) {
            result.interrupted = true;
            break;
        }
        log_before_send(drainer, kind, item);
        auto sent = co_await send_item(kind, item);
        if (sent) {
            auto marked = mark_processed(kind, item.id);
            if (marked) ++result.sent;
            if (drainer == Drainer::ClockOut)
                utils::logging::info(kCommandsTarget, "Clock out: Processed queued {} {}",
                                     noun(kind), item.id);
            else if (drainer == Drainer::QueuedClockOut)
                utils::logging::info(kCommandsTarget, "Clock out: Sent queued clock out {}",
                                     item.id);
            if (!marked) {
                // No row of this queue is sent before this one is marked.
                log_mark_failure(drainer, kind, item.id, "processed", marked.error());
                unwritten_marks().of(kind).push_back(item.id);
                break;
            }
            continue;
        }
        log_send_failure(drainer, kind, item, sent.error());
        result.last_error = sent.error();
        if (drainer == Drainer::OnDemand) continue;
        if (is_stopping() || (is_loop(drainer) && !judged(sent.error()))) {
            // The backend never judged the row (no address or token, no answer, "not now", or
            // the stop held it back): the rest would fare the same, and the rows wait without
            // losing a try.
            result.interrupted = true;
            break;
        }
        auto counted = mark_failed(kind, item.id);
        if (!counted) log_mark_failure(drainer, kind, item.id, "failed", counted.error());
    }
    co_return result;
}

std::vector<Item> pending_heartbeats() {
    std::vector<Item> items;
    auto rows = queue::get_pending_heartbeats();
    if (!rows) return items;
    for (auto& row : *rows) {
        Item item;
        item.id = row.id;
        item.data = std::move(row.heartbeat_data);
        items.push_back(std::move(item));
    }
    return items;
}

std::vector<Item> event_items(Result<std::vector<queue::QueuedEvent>> rows) {
    std::vector<Item> items;
    if (!rows) return items;
    for (auto& row : *rows) {
        Item item;
        item.id = row.id;
        item.debug = queue::debug_text(row);
        if (row.event_type == kClockOutEvent) item.own_time = row.timestamp;
        item.event_type = std::move(row.event_type);
        item.data = std::move(row.event_data);
        items.push_back(std::move(item));
    }
    return items;
}

std::vector<Item> pending_events() {
    return event_items(queue::get_pending_events());
}

// One batch of `kind` on a turn already taken: the marks that waited first, then the rows.
// The clock-outs alone: `clock_outs_only`.
Task<BatchResult> batch_locked(Drainer drainer, Kind kind, bool clock_outs_only = false) {
    const Catchup catchup = write_unwritten_marks(drainer, kind);
    BatchResult result;
    if (catchup.done) {
        std::vector<Item> items = kind == Kind::Heartbeat ? pending_heartbeats()
                                  : clock_outs_only ? event_items(queue::get_pending_clock_outs())
                                                    : pending_events();
        result = co_await run_batch(drainer, kind, std::move(items));
    }
    result.sent += catchup.written;
    co_return result;
}

// The drain lock of every process on this data folder (the agent and the headless runner side
// by side), taken beside QUEUE_DRAIN_LOCK. A lock file that cannot be opened is no drain
// elsewhere: the drain goes on under this process's lock alone. Closing the file lets go.
class FolderDrainLock {
  public:
    enum class State { Held, NoFile, Elsewhere };

    static FolderDrainLock try_take() {
        static std::atomic<bool> told = false;
        auto opened = storage::database::open_drain_lock_file();
        if (!opened) {
            if (!told.exchange(true))
                utils::logging::warn(kTarget,
                                     "Cannot open the queue drain lock file, draining under this "
                                     "process's lock only: {}",
                                     escape_control(opened.error().message()));
            return FolderDrainLock(State::NoFile, -1);
        }
        told = false;
        FolderDrainLock lock(State::Held, *opened);
        if (::flock(lock.fd_, LOCK_EX | LOCK_NB) != 0) return FolderDrainLock(State::Elsewhere, -1);
        return lock;
    }
    FolderDrainLock() = default;
    FolderDrainLock(FolderDrainLock&& o) noexcept
        : state_(o.state_), fd_(std::exchange(o.fd_, -1)) {}
    FolderDrainLock& operator=(FolderDrainLock&& o) noexcept {
        if (this != &o) {
            if (fd_ >= 0) ::close(fd_);
            state_ = o.state_;
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    FolderDrainLock(const FolderDrainLock&) = delete;
    FolderDrainLock& operator=(const FolderDrainLock&) = delete;
    ~FolderDrainLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    State state() const { return state_; }
    bool holds_file() const { return fd_ >= 0; }

  private:
    FolderDrainLock(State state, int fd) : state_(state), fd_(fd) {}
    State state_ = State::Elsewhere;
    int fd_ = -1;
};

// The folder's lock that a drain kept while marks wait: no other process may send those rows
// meanwhile. Touched only under QUEUE_DRAIN_LOCK.
std::optional<FolderDrainLock>& kept_folder_lock() {
    static auto* kept = new std::optional<FolderDrainLock>;
    return *kept;
}

// One drain's turn at the queue: this process's QUEUE_DRAIN_LOCK and the folder's lock. At its
// end the folder's lock goes, unless marks still wait.
class DrainTurn {
  public:
    DrainTurn(utils::async::AsyncMutex::Guard guard, FolderDrainLock folder)
        : guard_(std::move(guard)), folder_(std::move(folder)) {}
    DrainTurn(DrainTurn&&) = default;
    DrainTurn(const DrainTurn&) = delete;
    DrainTurn& operator=(const DrainTurn&) = delete;
    DrainTurn& operator=(DrainTurn&&) = delete;
    ~DrainTurn() {
        if (guard_.owns_lock() && folder_.holds_file() && !unwritten_marks().empty())
            kept_folder_lock() = std::move(folder_);
    }
    // False when another process drains this folder.
    bool granted() const { return folder_.state() != FolderDrainLock::State::Elsewhere; }

  private:
    utils::async::AsyncMutex::Guard guard_;  // let go last
    FolderDrainLock folder_;
};

// How long the sync command waits for another process's drain, and how often it looks.
constexpr auto kOnDemandWait = std::chrono::seconds(30);
constexpr auto kOnDemandLook = std::chrono::milliseconds(100);

// The loops and clock-out skip a folder that another process drains; the sync command waits
// for it, up to kOnDemandWait, so that its counts are true.
Task<DrainTurn> take_turn(Drainer drainer) {
    auto guard = co_await QUEUE_DRAIN_LOCK().lock();
    if (auto& kept = kept_folder_lock()) {
        FolderDrainLock folder = std::move(*kept);
        kept.reset();
        co_return DrainTurn(std::move(guard), std::move(folder));
    }
    FolderDrainLock folder = FolderDrainLock::try_take();
    if (drainer == Drainer::OnDemand) {
        const auto deadline = utils::clock::now_steady() + kOnDemandWait;
        while (folder.state() == FolderDrainLock::State::Elsewhere &&
               utils::clock::now_steady() < deadline) {
            co_await utils::async::sleep_for(kOnDemandLook);
            folder = FolderDrainLock::try_take();
        }
    }
    co_return DrainTurn(std::move(guard), std::move(folder));
}

BatchResult skipped() {
    BatchResult result;
    result.skipped = true;
    return result;
}

}  // namespace

bool is_verdict(const Error& error) {
    return judged(error);
}

utils::async::AsyncMutex& QUEUE_DRAIN_LOCK() {
    static auto* lock = new utils::async::AsyncMutex;  // never destroyed, like the runtime
    return *lock;
}

Task<BatchResult> send_pending_heartbeats_batch(Drainer drainer) {
    const DrainTurn turn = co_await take_turn(drainer);
    if (!turn.granted()) co_return skipped();
    co_return co_await batch_locked(drainer, Kind::Heartbeat);
}

Task<BatchResult> send_pending_events_batch(Drainer drainer) {
    const DrainTurn turn = co_await take_turn(drainer);
    if (!turn.granted()) co_return skipped();
    co_return co_await batch_locked(drainer, Kind::Event);
}

Task<BatchResult> send_pending_clock_outs() {
    const DrainTurn turn = co_await take_turn(Drainer::QueuedClockOut);
    if (!turn.granted()) co_return skipped();
    co_return co_await batch_locked(Drainer::QueuedClockOut, Kind::Event, true);
}

Task<bool> run_under_drain_locks(std::function<Task<void>()> work) {
    const DrainTurn turn = co_await take_turn(Drainer::QueuedClockOut);
    if (!turn.granted()) co_return false;
    co_await work();
    co_return true;
}

void keep_event_mark(int64_t id) {
    unwritten_marks().of(Kind::Event).push_back(id);
}

Task<PassResult> drain_once(Drainer drainer) {
    const DrainTurn turn = co_await take_turn(drainer);
    PassResult result;
    if (!turn.granted()) {
        result.heartbeats = result.events = skipped();
        co_return result;
    }
    result.heartbeats = co_await batch_locked(drainer, Kind::Heartbeat);
    if (!result.heartbeats.interrupted) result.events = co_await batch_locked(drainer, Kind::Event);
    co_return result;
}

}  // namespace drain

namespace {

using namespace std::chrono_literals;

// Both loops: end when the services are stopped, else drain while a token is held (and, for
// the sync loop, the backend accepts it).
utils::async::Task<void> run_drain_loop(Loop slot, std::chrono::seconds period,
                                        drain::Drainer drainer,
                                        std::optional<std::chrono::milliseconds> online_timeout) {
    utils::async::Interval interval(period);
    while (true) {
        if (!is_services_running()) {
            const bool go_on = co_await release_loop_or_continue(slot);
            if (!go_on) co_return;
        }
        bool go = co_await is_authenticated();
        if (go && online_timeout) go = co_await is_online(*online_timeout);
        if (go) co_await drain::drain_once(drainer);
        co_await interval.tick();
    }
}

}  // namespace

utils::async::Task<bool> is_online(std::chrono::milliseconds timeout) {
    const std::string server_url = co_await storage::get_server_url();
    auto token = co_await storage::get_device_token();
    if (!token || token->empty() || server_url.empty()) co_return false;
    const auto in_flight = begin_send();
    if (!in_flight) co_return false;
    api::http::Request request;
    request.method = api::http::Method::Get;
    request.url = trim_trailing_slashes(server_url) + "/api/auth/simple-session";
    request.headers = {{"Authorization", "Bearer " + *token}};
    request.timeout = timeout;
    api::http::Client client;
    auto response = co_await client.send(std::move(request));
    co_return response && response->status() >= 200 && response->status() <= 299;
}

utils::async::Task<void> start_queue_processing_service() {
    const std::chrono::seconds period = 10s;
    const std::optional<std::chrono::milliseconds> no_check;
    co_await run_drain_loop(Loop::QueueProcessing, period, drain::Drainer::QueueProcessing,
                            no_check);
}

utils::async::Task<void> start_sync_service(std::chrono::milliseconds online_timeout) {
    const std::chrono::seconds period = 30s;
    const std::optional<std::chrono::milliseconds> check = online_timeout;
    co_await run_drain_loop(Loop::Sync, period, drain::Drainer::Sync, check);
}

}  // namespace pelorin_agent::sampling
