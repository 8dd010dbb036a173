// Runs a coroutine to its end from a plain test.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <utility>

#include "utils/async.hpp"

namespace pelorin_agent::testing {

// On a pool of `threads` threads, so tasks that a test starts side by side really overlap.
template <class T>
T run_task(boost::asio::awaitable<T> task, int threads = 4) {
    boost::asio::thread_pool pool(threads);
    auto future = boost::asio::co_spawn(pool, std::move(task), boost::asio::use_future);
    pool.join();
    return future.get();
}

}  // namespace pelorin_agent::testing
