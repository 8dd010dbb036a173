#include "commands/rules.hpp"

#include "api/http.hpp"

namespace pelorin_agent::commands {

using utils::async::Task;
using utils::json::OrderedJson;

Task<Status> sync_app_rules() {
    auto sync = api::app_rules::sync_app_rules();
    auto outcome = co_await std::move(sync);
    if (!outcome) co_return outcome.error();
    if (!outcome->replaced)
        co_return Error("Failed to sync app rules from server: " +
                        api::http::status_text(outcome->status));
    co_return Status{};
}

Task<std::vector<api::app_rules::AppRule>> get_app_rules() {
    auto copy = api::app_rules::get_app_rules();
    co_return co_await std::move(copy);
}

Task<api::app_rules::RuleStatistics> get_rule_statistics() {
    auto count = api::app_rules::get_rule_statistics();
    co_return co_await std::move(count);
}

namespace {

Task<Result<OrderedJson>> run_sync_app_rules(Json, CommandContext) {
    auto sync = sync_app_rules();
    const Status synced = co_await std::move(sync);
    if (!synced) co_return synced.error();
    co_return nullptr;
}

Task<Result<OrderedJson>> run_get_app_rules(Json, CommandContext) {
    auto copy = get_app_rules();
    const auto rules = co_await std::move(copy);
    co_return utils::productivity::to_json(rules);
}

Task<Result<OrderedJson>> run_get_rule_statistics(Json, CommandContext) {
    auto count = get_rule_statistics();
    const auto statistics = co_await std::move(count);
    co_return api::app_rules::to_json(statistics);
}

}  // namespace

CommandList rules_commands() {
    return {
        {"sync_app_rules", run_sync_app_rules},
        {"get_app_rules", run_get_app_rules},
        {"get_rule_statistics", run_get_rule_statistics},
    };
}

}  // namespace pelorin_agent::commands
