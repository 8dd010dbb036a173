// Running the core's tasks from the benchmark's own thread, and the costs of this process.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdint>
#include <string>

#include "utils/async.hpp"

namespace pelorin_agent::bench {

// Runs a task on `io` from this thread until it has ended, and gives its value.
template <class T>
T run_here(boost::asio::io_context& io, utils::async::Task<T> task) {
    auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        if (io.stopped()) io.restart();
        io.run_one_for(std::chrono::milliseconds(50));
    }
    return future.get();
}

// CPU seconds this process has used, all threads (getrusage: microseconds).
double own_cpu_seconds();

struct OwnMemory {
    double rss_mib = 0, pss_mib = 0, uss_mib = 0;
    double heap_mib = 0;  // allocated and not freed (mallinfo2)
};
OwnMemory own_memory();

// A device signed in at the demo backend and published as the process's session, as a sign-in
// would leave it. Gives the device token.
std::string sign_in_this_process(const std::string& backend_url);

}  // namespace pelorin_agent::bench
