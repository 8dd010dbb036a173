#include "commands/current_app.hpp"

#include "platform/front_app.hpp"

namespace pelorin_agent::commands {

using sampling::app_focus::AppInfo;

utils::async::Task<std::optional<AppInfo>> get_current_app() {
    auto front = platform::query_front_app();
    if (!front) co_return std::nullopt;
    // The window's own title is never read.
    AppInfo app{std::move(front->name), std::move(front->app_id), "Active Window"};
    co_return app;
}

utils::json::OrderedJson to_json(const std::optional<AppInfo>& app) {
    if (!app) return nullptr;
    utils::json::OrderedJson j;
    j["name"] = app->name;
    j["app_id"] = app->app_id;
    if (app->window_title)
        j["window_title"] = *app->window_title;
    else
        j["window_title"] = nullptr;
    return j;
}

namespace {

utils::async::Task<Result<utils::json::OrderedJson>> run_get_current_app(Json, CommandContext) {
    auto query = get_current_app();
    auto app = co_await std::move(query);
    co_return to_json(app);
}

}  // namespace

CommandList current_app_commands() {
    return {{"get_current_app", run_get_current_app}};
}

}  // namespace pelorin_agent::commands
