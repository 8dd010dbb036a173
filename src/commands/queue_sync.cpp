#include "commands/queue_sync.hpp"

#include <fmt/format.h>

#include <utility>

#include "sampling/drain.hpp"

namespace pelorin_agent::commands {
namespace {

using utils::async::Task;

Task<Result<OrderedJson>> run_trigger_sync(Json, CommandContext) {
    auto task = trigger_sync();
    std::string answer = co_await std::move(task);
    co_return OrderedJson(std::move(answer));
}

}  // namespace

Task<std::string> trigger_sync() {
    auto draining = sampling::drain::drain_once(sampling::drain::Drainer::OnDemand);
    const sampling::drain::PassResult pass = co_await std::move(draining);
    co_return fmt::format("Sync completed: {} heartbeats, {} events synced", pass.heartbeats.sent,
                          pass.events.sent);
}

CommandList queue_sync_commands() {
    return {{"trigger_sync", run_trigger_sync}};
}

}  // namespace pelorin_agent::commands
