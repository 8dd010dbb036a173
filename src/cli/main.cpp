// The headless command runner: the start-up task and the page's commands without window or
// tray. One JSON request a line on standard input, {"cmd":"...","args":{...},"id":...}; one
// compact answer a line on standard output as soon as the command answers,
// {"id":...,"ok":true,"value":...} or {"id":...,"ok":false,"error":"..."} (the id only when the
// request had one). Log lines share standard output and begin with "["; answers go out under the
// logger's lock, so neither splits the other. Ends with exit code 0 once standard input is
// closed, the start-up task has finished and every request read has been answered.

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "commands/dispatcher.hpp"
#include "commands/requests.hpp"
#include "main/startup.hpp"
#include "permissions/permissions.hpp"
#include "storage/storage.hpp"
#include "utils/async.hpp"
#include "utils/json.hpp"
#include "utils/logging.hpp"
#include "utils/runtime.hpp"

namespace {

using namespace pelorin_agent;
using utils::json::OrderedJson;

// The label and origin of the window whose page the runner stands in for.
constexpr const char* kWindowLabel = "main";

class Runner {
  public:
    Runner(storage::AppStateHandle state, boost::asio::any_io_executor executor)
        : context_{std::move(state), std::move(executor)} {}

    // Work the runner must see finished before it ends: the start-up task, each request.
    void begin() {
        std::lock_guard lock(count_mutex_);
        ++pending_;
    }
    void finish() {
        std::lock_guard lock(count_mutex_);
        if (--pending_ == 0) idle_.notify_all();
    }

    void handle(std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.find_first_not_of(" \t") == std::string_view::npos) return;
        run(commands::read_runner_request(line));
    }
    // A line longer than any request, which the reader did not hold.
    void refuse_overlong_line() { run(commands::overlong_runner_request()); }

    // Returns once everything begun has finished.
    void wait_until_done() {
        std::unique_lock lock(count_mutex_);
        idle_.wait(lock, [this] { return pending_ == 0; });
    }

  private:
    void run(commands::RunnerRequest request) {
        begin();
        if (!request.call) {
            answer(request.id, request.call.error());
            return;
        }
        commands::Invocation invocation;
        invocation.name = std::move(request.call->cmd);
        invocation.args = std::move(request.call->args);
        invocation.repeated = std::move(request.call->repeated);
        invocation.window_label = kWindowLabel;
        invocation.origin_is_local = true;
        commands::route_invocation(authority_, std::move(invocation), context_,
                                   [this, id = std::move(request.id)](Result<OrderedJson> result) {
                                       answer(id, std::move(result));
                                   });
    }

    void answer(const std::optional<OrderedJson>& id, Result<OrderedJson> result) {
        OrderedJson line = OrderedJson::object();
        if (id) line["id"] = *id;
        line["ok"] = result.ok();
        if (result.ok())
            line["value"] = std::move(*result);
        else
            line["error"] = result.error().message();
        utils::logging::write_line(utils::json::to_compact(line) + "\n");
        finish();
    }

    // Resolved as the shell's application context resolves it; the compiled-in grants always do.
    const permissions::CommandAuthority authority_ = *permissions::build_command_authority();
    commands::CommandContext context_;
    std::mutex count_mutex_;
    std::condition_variable idle_;
    int pending_ = 0;
};

// The start-up task, counted as the runner's work also when it ends by an exception.
utils::async::Task<void> run_startup(Runner* runner) {
    struct Finished {
        Runner* runner;
        ~Finished() { runner->finish(); }
    } finished{runner};
    auto task = main::run_startup_tasks();
    co_await std::move(task);
}

// Hands each line of standard input to the runner. Of a line longer than any request no more
// than that is held: the rest is read past up to its end.
void read_lines(Runner& runner) {
    namespace asio = boost::asio;
    asio::io_context io;
    asio::posix::stream_descriptor input(io);
    boost::system::error_code ec;
    input.assign(STDIN_FILENO, ec);
    if (ec) return;
    // A request, its "\r" and its "\n".
    constexpr std::size_t kHeld = commands::kMaxCallMessageBytes + 2;
    std::string held;
    bool overlong = false;
    while (true) {
        const std::size_t end =
            asio::read_until(input, asio::dynamic_buffer(held, kHeld), '\n', ec);
        if (ec == asio::error::not_found) {
            overlong = true;
            held.clear();
            continue;
        }
        if (ec) break;
        if (overlong)
            runner.refuse_overlong_line();
        else
            runner.handle(std::string_view(held).substr(0, end - 1));
        overlong = false;
        held.erase(0, end);
    }
    // The last line, without its line feed.
    if (overlong)
        runner.refuse_overlong_line();
    else if (!held.empty())
        runner.handle(held);
    input.release();
}

}  // namespace

int main() {
    namespace pa = pelorin_agent;
    pa::utils::logging::init();

    auto state = std::make_shared<pa::storage::SharedAppState>();
    pa::storage::set_global_app_state(state);

    auto executor = pa::utils::runtime::executor();
    Runner runner(state, executor);
    runner.begin();
    pa::utils::async::spawn_detached(executor, run_startup(&runner), "run_startup_tasks");

    read_lines(runner);
    runner.wait_until_done();

    // The service loops never end on their own: they end with the runtime, before anything
    // they use goes. A task stuck in a blocking call leaves nothing safe to tear down.
    if (!pa::utils::runtime::shutdown(std::chrono::seconds(2))) {
        std::fflush(nullptr);
        std::_Exit(0);
    }
    return 0;
}
