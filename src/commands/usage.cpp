#include "commands/usage.hpp"

namespace pelorin_agent::commands {

namespace app_usage = storage::app_usage;
using utils::async::Task;
using utils::json::OrderedJson;

Task<std::optional<app_usage::AppUsageSession>> get_current_app_session() {
    auto copy = app_usage::get_current_session();
    co_return co_await std::move(copy);
}

Task<app_usage::AppUsageSummaryMap> get_app_usage_summary() {
    auto summary = app_usage::get_app_usage_summary();
    co_return co_await std::move(summary);
}

Task<app_usage::UsageTotals> get_usage_totals() {
    auto totals = app_usage::get_usage_totals();
    co_return co_await std::move(totals);
}

OrderedJson to_json(const app_usage::UsageTotals& t) {
    return OrderedJson::array(
        {t.productive_seconds, t.neutral_seconds, t.unproductive_seconds, t.idle_seconds});
}

namespace {

Task<Result<OrderedJson>> run_get_current_app_session(Json, CommandContext) {
    auto copy = get_current_app_session();
    const auto session = co_await std::move(copy);
    if (!session) co_return nullptr;
    co_return app_usage::to_json(*session);
}

Task<Result<OrderedJson>> run_get_app_usage_summary(Json, CommandContext) {
    auto summary = get_app_usage_summary();
    const auto summaries = co_await std::move(summary);
    co_return app_usage::to_json(summaries);
}

Task<Result<OrderedJson>> run_get_usage_totals(Json, CommandContext) {
    auto copy = get_usage_totals();
    const auto totals = co_await std::move(copy);
    co_return to_json(totals);
}

}  // namespace

CommandList usage_commands() {
    return {
        {"get_current_app_session", run_get_current_app_session},
        {"get_app_usage_summary", run_get_app_usage_summary},
        {"get_usage_totals", run_get_usage_totals},
    };
}

}  // namespace pelorin_agent::commands
