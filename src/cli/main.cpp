// The headless command runner: the start-up task and the page's commands without window or
// tray. One JSON request a line on standard input, {"cmd":"...","args":{...},"id":...}; one
// compact answer a line on standard output as soon as the command answers,
// {"id":...,"ok":true,"value":...} or {"id":...,"ok":false,"error":"..."} (the id only when the
// request had one). Log lines share standard output and begin with "[". Ends with exit code 0
// once standard input is closed and every request read has been answered.

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "commands/dispatcher.hpp"
#include "main/startup.hpp"
#include "permissions/permissions.hpp"
#include "storage/storage.hpp"
#include "utils/async.hpp"
#include "utils/json.hpp"
#include "utils/logging.hpp"
#include "utils/runtime.hpp"

namespace {

using namespace pelorin_agent;
using utils::json::Json;
using utils::json::OrderedJson;

// The label and origin of the window whose page the runner stands in for.
constexpr const char* kWindowLabel = "main";

class Runner {
  public:
    Runner(storage::AppStateHandle state, boost::asio::any_io_executor executor)
        : context_{std::move(state), std::move(executor)} {}

    void handle(std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.find_first_not_of(" \t") == std::string_view::npos) return;

        begin();
        auto request = utils::json::parse_ordered(line);
        if (!request) {
            answer(std::nullopt, Error("Invalid request: " + request.error().message()));
            return;
        }
        std::optional<OrderedJson> id;
        if (request->is_object() && request->contains("id")) id = request->at("id");
        const bool has_cmd =
            request->is_object() && request->contains("cmd") && request->at("cmd").is_string();
        if (!has_cmd) {
            answer(id, Error("Invalid request: \"cmd\" must be a text"));
            return;
        }
        commands::Invocation invocation;
        invocation.name = request->at("cmd").get<std::string>();
        invocation.args = request->contains("args") ? Json(request->at("args")) : Json::object();
        invocation.window_label = kWindowLabel;
        invocation.origin_is_local = true;
        commands::route_invocation(
            authority_, std::move(invocation), context_,
            [this, id](Result<OrderedJson> result) { answer(id, std::move(result)); });
    }

    // Returns once every request begun has been answered.
    void wait_until_answered() {
        std::unique_lock lock(count_mutex_);
        idle_.wait(lock, [this] { return pending_ == 0; });
    }

  private:
    void begin() {
        std::lock_guard lock(count_mutex_);
        ++pending_;
    }

    void answer(const std::optional<OrderedJson>& id, Result<OrderedJson> result) {
        OrderedJson line = OrderedJson::object();
        if (id) line["id"] = *id;
        line["ok"] = result.ok();
        if (result.ok())
            line["value"] = std::move(*result);
        else
            line["error"] = result.error().message();
        write_line(utils::json::to_compact(line) + "\n");

        std::lock_guard lock(count_mutex_);
        if (--pending_ == 0) idle_.notify_all();
    }

    void write_line(std::string_view text) {
        std::lock_guard lock(write_mutex_);
        while (!text.empty()) {
            const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return;  // nobody reads the answers any more
            }
            text.remove_prefix(std::size_t(n));
        }
    }

    // Resolved as the shell's application context resolves it; the compiled-in grants always do.
    const permissions::CommandAuthority authority_ = *permissions::build_command_authority();
    commands::CommandContext context_;
    std::mutex write_mutex_;
    std::mutex count_mutex_;
    std::condition_variable idle_;
    int pending_ = 0;
};

}  // namespace

int main() {
    namespace pa = pelorin_agent;
    pa::utils::logging::init();

    auto state = std::make_shared<pa::storage::SharedAppState>();
    pa::storage::set_global_app_state(state);

    auto executor = pa::utils::runtime::executor();
    pa::utils::async::spawn_detached(executor, pa::main::run_startup_tasks(), "run_startup_tasks");

    Runner runner(state, executor);
    std::string line;
    while (std::getline(std::cin, line)) runner.handle(line);
    runner.wait_until_answered();

    // The service loops never end on their own; nothing of theirs needs to finish first.
    std::_Exit(0);
}
