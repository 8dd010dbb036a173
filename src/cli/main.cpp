// The headless command runner: the start-up task and the page's commands without window or
// tray. One JSON request a line on standard input, {"cmd":"...","args":{...},"id":...}; one
// compact answer a line on standard output as soon as the command answers,
// {"id":...,"ok":true,"value":...} or {"id":...,"ok":false,"error":"..."} (the id only when the
// request had one). Log lines share standard output and begin with "["; answers go out under the
// logger's lock, so neither splits the other. Ends with exit code 0 once standard input is
// closed, the start-up task has finished and every request read has been answered.
//
// SIGTERM and SIGINT end it in order: from the signal on no answer goes out, no request is read
// and no send to the backend starts; the sends under way have the runtime's grace to get their
// answers recorded, and the process ends by then with 128 + the signal's number, the code a
// shell gives a process that signal ended.

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "commands/dispatcher.hpp"
#include "commands/requests.hpp"
#include "main/startup.hpp"
#include "permissions/permissions.hpp"
#include "sampling/stopping.hpp"
#include "storage/storage.hpp"
#include "utils/async.hpp"
#include "utils/clock.hpp"
#include "utils/json.hpp"
#include "utils/logging.hpp"
#include "utils/runtime.hpp"

namespace {

using namespace pelorin_agent;
namespace asio = boost::asio;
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

    // Hands each line of standard input to the runner, until its end or a stop.
    void read_lines() {
        asio::posix::stream_descriptor input(input_);
        boost::system::error_code ec;
        input.assign(STDIN_FILENO, ec);
        if (ec) return;
        asio::co_spawn(input_, read_input(&input), asio::detached);
        input_.run();
        input.release();
    }

    // From any thread. Answers stop at once; the reading ends.
    void stop(int signal) {
        {
            std::lock_guard lock(count_mutex_);
            if (stop_signal_) return;
            stop_signal_ = signal;
            deadline_ = utils::clock::now_steady() + utils::runtime::kShutdownGrace;
        }
        utils::logging::info("pelorin_agent", "Stopping on SIG{}: no new send starts",
                             sigabbrev_np(signal));
        stop_sends();
        idle_.notify_all();
        input_.stop();
    }

    // Returns once everything begun has finished, or at a stop: the exit code.
    int wait_until_done() {
        std::unique_lock lock(count_mutex_);
        idle_.wait(lock, [this] { return pending_ == 0 || stop_signal_; });
        return stop_signal_ ? 128 + *stop_signal_ : 0;
    }

    // No send starts from now on; returns once the sends under way have ended, or when the
    // grace (from the stop's signal, else from now) is over: its end.
    utils::clock::SteadyTime settle_sends() {
        std::unique_lock lock(count_mutex_);
        const auto deadline =
            deadline_.value_or(utils::clock::now_steady() + utils::runtime::kShutdownGrace);
        lock.unlock();
        stop_sends();
        lock.lock();
        idle_.wait_until(lock, deadline, [this] { return settled_; });
        return deadline;
    }

  private:
    // Without count_mutex_: the sends may have settled already, and are told so at once.
    void stop_sends() {
        sampling::stop_sending([this] {
            {
                std::lock_guard lock(count_mutex_);
                settled_ = true;
            }
            idle_.notify_all();
        });
    }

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
        {
            // Whoever stopped the runner reads no more answers.
            std::lock_guard lock(count_mutex_);
            if (!stop_signal_) utils::logging::write_line(utils::json::to_compact(line) + "\n");
        }
        finish();
    }

    // Of a line longer than any request no more than that is held: the rest is read past up to
    // its end.
    asio::awaitable<void> read_input(asio::posix::stream_descriptor* input) {
        // A request, its "\r" and its "\n".
        constexpr std::size_t kHeld = commands::kMaxCallMessageBytes + 2;
        std::string held;
        bool overlong = false;
        while (true) {
            boost::system::error_code ec;
            auto buffer = asio::dynamic_buffer(held, kHeld);
            auto token = asio::redirect_error(asio::use_awaitable, ec);
            auto reading = asio::async_read_until(*input, buffer, '\n', token);
            const std::size_t end = co_await std::move(reading);
            if (ec == asio::error::not_found) {
                overlong = true;
                held.clear();
                continue;
            }
            if (ec) break;
            if (overlong)
                refuse_overlong_line();
            else
                handle(std::string_view(held).substr(0, end - 1));
            overlong = false;
            held.erase(0, end);
        }
        // The last line, without its line feed.
        if (overlong)
            refuse_overlong_line();
        else if (!held.empty())
            handle(held);
    }

    // Resolved as the shell's application context resolves it; the compiled-in grants always do.
    const permissions::CommandAuthority authority_ = *permissions::build_command_authority();
    commands::CommandContext context_;
    // Standard input is read on the main thread, through a context of its own.
    asio::io_context input_;
    std::mutex count_mutex_;
    std::condition_variable idle_;
    int pending_ = 0;
    std::optional<int> stop_signal_;
    std::optional<utils::clock::SteadyTime> deadline_;
    bool settled_ = false;
};

// Stops the runner at the first SIGTERM or SIGINT. `listening` is set once the signals are
// caught.
utils::async::Task<void> stop_on_signal(Runner* runner, std::promise<void>* listening) {
    auto executor = co_await asio::this_coro::executor;
    asio::signal_set signals(executor, SIGTERM, SIGINT);
    listening->set_value();
    boost::system::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    auto waiting = signals.async_wait(token);
    const int signal = co_await std::move(waiting);
    if (!ec) runner->stop(signal);
}

// The start-up task, counted as the runner's work also when it ends by an exception.
utils::async::Task<void> run_startup(Runner* runner) {
    struct Finished {
        Runner* runner;
        ~Finished() { runner->finish(); }
    } finished{runner};
    auto task = main::run_startup_tasks();
    co_await std::move(task);
}

}  // namespace

int main() {
    namespace pa = pelorin_agent;
    pa::utils::logging::init();

    auto state = std::make_shared<pa::storage::SharedAppState>();
    pa::storage::set_global_app_state(state);

    auto executor = pa::utils::runtime::executor();
    Runner runner(state, executor);
    // Before anything starts: a stop must find every task of the runtime in order.
    std::promise<void> listening;
    pa::utils::async::spawn_detached(executor, stop_on_signal(&runner, &listening),
                                     "stop on signal");
    listening.get_future().wait();

    runner.begin();
    pa::utils::async::spawn_detached(executor, run_startup(&runner), "run_startup_tasks");

    runner.read_lines();
    const int code = runner.wait_until_done();
    const auto deadline = runner.settle_sends();

    // The service loops never end on their own: they end with the runtime, before anything
    // they use goes. A task stuck in a blocking call leaves nothing safe to tear down; after a
    // stop the process ends by the grace, whatever is left.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - pa::utils::clock::now_steady());
    if (!pa::utils::runtime::shutdown(std::max(left, std::chrono::milliseconds(0))) || code != 0) {
        std::fflush(nullptr);
        std::_Exit(code);
    }
    return 0;
}
