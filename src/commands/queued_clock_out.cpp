#include "commands/queued_clock_out.hpp"

#include <string>
#include <vector>

#include "commands/dispatcher.hpp"
#include "sampling/drain.hpp"
#include "storage/offline_queue.hpp"
#include "utils/logging.hpp"
#include "utils/text.hpp"

namespace pelorin_agent::commands {
namespace {

using utils::async::Task;
using utils::text::escape_control;
namespace queue = storage::offline_queue;

// The rows still pending; a queue that cannot be read holds none that could be sent.
std::vector<queue::QueuedEvent> waiting_rows() {
    auto rows = queue::get_pending_clock_outs();
    if (!rows) return {};
    return std::move(*rows);
}

void give_up(std::string_view command, const std::vector<queue::QueuedEvent>& rows,
             std::string_view why) {
    for (const auto& row : rows) {
        utils::logging::warn(kTarget, "{}: Dropped queued clock out {}: {}", command, row.id, why);
        if (Status s = queue::give_up_event(row.id); !s)
            utils::logging::error(kTarget, "{}: Failed to drop queued clock out {}: {}", command,
                                  row.id, escape_control(s.error().message()));
    }
}

}  // namespace

utils::async::AsyncMutex& CLOCK_COMMANDS_LOCK() {
    static auto* lock = new utils::async::AsyncMutex;  // never destroyed, like the runtime
    return *lock;
}

Task<Status> send_waiting_clock_outs(std::string_view command) {
    if (waiting_rows().empty()) co_return Status{};
    auto sending = sampling::drain::send_pending_clock_outs();
    const sampling::drain::BatchResult sent = co_await std::move(sending);
    const auto left = waiting_rows();
    if (left.empty()) co_return Status{};
    if (sent.skipped)
        co_return Error("Network error: the offline queue is being sent by another process");
    if (sent.last_error && sampling::drain::is_verdict(*sent.last_error)) {
        give_up(command, left, escape_control(sent.last_error->message()));
        co_return Status{};
    }
    co_return Error("Network error: " +
                    (sent.last_error ? sent.last_error->message() : std::string("not sent")));
}

Task<void> settle_waiting_clock_outs(std::string_view command) {
    if (waiting_rows().empty()) co_return;
    auto sending = sampling::drain::send_pending_clock_outs();
    const sampling::drain::BatchResult sent = co_await std::move(sending);
    give_up(command, waiting_rows(),
            sent.last_error ? escape_control(sent.last_error->message())
                            : std::string("not sent under this sign-in"));
}

}  // namespace pelorin_agent::commands
