// pelorin-queue-writer SERVER FIRST: queues heartbeats and events the way the services do while
// the backend at SERVER cannot be reached (each one is sent first, and queued when the send
// fails), numbered from FIRST on, on two threads at once, until it is killed. Prints "ready"
// once the database is set up after whatever the previous run left, then "h N" or "e N" as soon
// as queueing item N returned success. The kill -9 test runs it.
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "sampling/senders.hpp"
#include "storage/database.hpp"
#include "storage/offline_queue.hpp"
#include "storage/storage.hpp"
#include "utils/json.hpp"

namespace {

using namespace pelorin_agent;
using utils::json::Json;

// One whole line with one write: lines of both threads never mix.
void say(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(STDOUT_FILENO, text.data(), text.size()) != ssize_t(text.size())) std::_Exit(3);
}

utils::async::Task<Status> send_or_queue(bool heartbeat, int64_t n) {
    Json data{{"n", n}, {"pad", std::string(size_t(n % 200), 'x')}};
    if (heartbeat) {
        auto sending = sampling::send_heartbeat_to_backend(data);
        if (co_await std::move(sending)) co_return Error("the backend was expected to be down");
        co_return storage::offline_queue::queue_heartbeat(data);
    }
    auto sending = sampling::send_event_to_backend("app_focus", data);
    if (co_await std::move(sending)) co_return Error("the backend was expected to be down");
    co_return storage::offline_queue::queue_event("app_focus", data);
}

void writer(bool heartbeat, int64_t first) {
    boost::asio::io_context io;
    for (int64_t n = first;; n += 2) {
        Status queued = Error("not run");
        boost::asio::co_spawn(io, send_or_queue(heartbeat, n), [&](std::exception_ptr e, Status s) {
            queued = e ? Error("exception") : std::move(s);
        });
        io.restart();
        io.run();
        if (queued) say((heartbeat ? "h " : "e ") + std::to_string(n));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    auto state = std::make_shared<storage::SharedAppState>();
    state->state.server_url = argv[1];
    state->state.device_token = "token";
    storage::set_global_app_state(state);
    if (!storage::database::init()) return 1;
    say("ready");
    const int64_t first = std::atoll(argv[2]);
    std::thread heartbeats(writer, true, first);
    writer(false, first + 1);
}
