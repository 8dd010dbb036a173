#include "commands/administration.hpp"

#include <string>

#include "storage/database.hpp"
#include "utils/logging.hpp"

namespace pelorin_agent::commands {
namespace {

using utils::async::Task;
using utils::json::OrderedJson;

struct ClearStep {
    const char* sql;
    const char* failure;  // the prefix of the command's error text
};

constexpr ClearStep kClearSteps[] = {
    {"DELETE FROM app_usage_sessions", "Failed to clear app_usage_sessions: "},
    {"DELETE FROM work_sessions", "Failed to clear work_sessions: "},
    {"DELETE FROM event_queue", "Failed to clear event_queue: "},
    {"DELETE FROM heartbeat_queue", "Failed to clear heartbeat_queue: "},
    {"DELETE FROM sqlite_sequence WHERE name IN "
     "('app_usage_sessions', 'work_sessions', 'event_queue', 'heartbeat_queue')",
     "Failed to reset auto-increment counters: "},
};

Task<Result<OrderedJson>> run_get_app_info(Json, CommandContext) {
    co_return get_app_info();
}

Task<Result<OrderedJson>> run_send_diagnostics(Json, CommandContext) {
    send_diagnostics();
    co_return OrderedJson(nullptr);
}

Task<Result<OrderedJson>> run_clear_local_database(Json, CommandContext) {
    Status cleared = clear_local_database();
    if (!cleared) co_return cleared.error();
    co_return OrderedJson(nullptr);
}

}  // namespace

OrderedJson get_app_info() {
    // Built with sorted keys, as every object the program assembles key by key.
    Json info;
    info["name"] = "Pelorin Agent";
    info["version"] = "1.0.0";
    info["platform"] = "macos";
    info["arch"] = "aarch64";
    return OrderedJson(info);
}

void send_diagnostics() {}

Status clear_local_database() {
    utils::logging::info(kTarget, "Clearing local database...");
    auto conn = storage::database::get_connection();
    if (!conn) return Error("Failed to get database connection: " + conn.error().message());
    for (const ClearStep& step : kClearSteps)
        if (Status done = conn->execute(step.sql); !done)
            return Error(step.failure + done.error().message());
    utils::logging::info(kTarget,
                         "Local database cleared successfully - all tables and sequences reset");
    return {};
}

CommandList administration_commands() {
    return {{"get_app_info", run_get_app_info},
            {"send_diagnostics", run_send_diagnostics},
            {"clear_local_database", run_clear_local_database}};
}

}  // namespace pelorin_agent::commands
