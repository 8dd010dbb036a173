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
// shell gives a process that signal ended, whatever standard output does. Further signals
// change nothing. The main thread takes the signals and reads standard input; it never writes
// to standard output, which may block: the runtime runs the commands and writes their answers.

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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
    ~Runner() { input_.release(); }

    // Work the runner must see finished before it ends: the start-up task, each request. On
    // the main thread.
    void begin() { ++pending_; }
    // From any thread.
    void finish() {
        asio::post(main_, [this] {
            if (--pending_ == 0 && input_ended_) settle();
        });
    }

    // Reads standard input and takes the signals until everything begun has finished, or
    // until a stop has let the sends under way settle: the exit code, and the end of the grace.
    std::pair<int, utils::clock::SteadyTime> run() {
        wait_for_signal();
        boost::system::error_code ec;
        input_.assign(STDIN_FILENO, ec);
        if (ec)
            end_of_input();
        else
            asio::co_spawn(main_, read_input(), asio::detached);
        main_.run();
        return {stop_signal_ ? 128 + *stop_signal_ : 0, deadline_};
    }

  private:
    // Every SIGTERM and SIGINT is taken for as long as the runner lives: one coming during the
    // stop changes nothing, and none ends the process at once.
    void wait_for_signal() {
        signals_.async_wait([this](boost::system::error_code ec, int signal) {
            if (ec) return;
            wait_for_signal();
            stop(signal);
        });
    }

    // Whatever standard output does: nothing here writes to it or waits for a thread that does.
    void stop(int signal) {
        if (stop_signal_) return;
        stop_signal_ = signal;
        answering_.store(false);
        boost::system::error_code ec;
        input_.cancel(ec);
        settle();
        // Once no send can start: whoever waits for this line may let an answer go.
        asio::post(context_.executor, [signal] {
            utils::logging::info("pelorin_agent", "Stopping on SIG{}: no new send starts",
                                 sigabbrev_np(signal));
        });
    }

    void end_of_input() {
        input_ended_ = true;
        if (pending_ == 0) settle();
    }

    // No send starts from now on; the run ends once the sends under way have settled, or when
    // the grace from now is over.
    void settle() {
        if (settling_) return;
        settling_ = true;
        deadline_ = utils::clock::now_steady() + utils::runtime::kShutdownGrace;
        grace_.expires_at(deadline_);
        grace_.async_wait([this](boost::system::error_code ec) {
            if (!ec) main_.stop();
        });
        sampling::stop_sending([this] { asio::post(main_, [this] { main_.stop(); }); });
    }

    void handle(std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.find_first_not_of(" \t") == std::string_view::npos) return;
        run(commands::read_runner_request(line));
    }
    // A line longer than any request, which the reader did not hold.
    void refuse_overlong_line() { run(commands::overlong_runner_request()); }

    // On the runtime: a command may log, or answer at once, and standard output may block.
    void run(commands::RunnerRequest request) {
        begin();
        asio::post(context_.executor, [this, request = std::move(request)]() mutable {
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
            commands::route_invocation(
                authority_, std::move(invocation), context_,
                [this, id = std::move(request.id)](Result<OrderedJson> result) {
                    answer(id, std::move(result));
                });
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
        // Whoever stopped the runner reads no more answers.
        if (answering_.load()) utils::logging::write_line(utils::json::to_compact(line) + "\n");
        finish();
    }

    // Of a line longer than any request no more than that is held: the rest is read past up to
    // its end.
    asio::awaitable<void> read_input() {
        // A request, its "\r" and its "\n".
        constexpr std::size_t kHeld = commands::kMaxCallMessageBytes + 2;
        std::string held;
        bool overlong = false;
        while (true) {
            boost::system::error_code ec;
            auto buffer = asio::dynamic_buffer(held, kHeld);
            auto token = asio::redirect_error(asio::use_awaitable, ec);
            auto reading = asio::async_read_until(input_, buffer, '\n', token);
            const std::size_t end = co_await std::move(reading);
            if (stop_signal_) co_return;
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
        end_of_input();
    }

    // Resolved as the shell's application context resolves it; the compiled-in grants always do.
    const permissions::CommandAuthority authority_ = *permissions::build_command_authority();
    commands::CommandContext context_;
    // The main thread's: standard input, the signals, the counts and the stop, without a lock.
    asio::io_context main_;
    asio::signal_set signals_{main_, SIGTERM, SIGINT};
    asio::posix::stream_descriptor input_{main_};
    asio::steady_timer grace_{main_};
    int pending_ = 0;
    bool input_ended_ = false;
    bool settling_ = false;
    std::optional<int> stop_signal_;
    utils::clock::SteadyTime deadline_{};
    // Read by the threads that answer.
    std::atomic<bool> answering_{true};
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

}  // namespace

int main() {
    namespace pa = pelorin_agent;
    pa::utils::logging::init();

    auto state = std::make_shared<pa::storage::SharedAppState>();
    pa::storage::set_global_app_state(state);

    auto executor = pa::utils::runtime::executor();
    // Before anything starts: a stop must find every task of the runtime in order.
    Runner runner(state, executor);

    runner.begin();
    pa::utils::async::spawn_detached(executor, run_startup(&runner), "run_startup_tasks");

    const auto [code, deadline] = runner.run();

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
