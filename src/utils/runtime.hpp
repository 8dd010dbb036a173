// The program's one asynchronous runtime: a thread pool made on first use and kept for the
// life of the process.
#pragma once

#include <boost/asio/thread_pool.hpp>

namespace pelorin_agent::utils::runtime {

// The tasks mostly wait (timers, sockets), and each thread more only adds wake-ups as work
// moves between threads; two, so that one blocking call inside a task (a keychain prompt, a
// busy database) leaves the other free.
inline constexpr int kThreads = 2;

boost::asio::thread_pool& pool();
inline boost::asio::thread_pool::executor_type executor() {
    return pool().get_executor();
}

}  // namespace pelorin_agent::utils::runtime
