// The program's one asynchronous runtime: a thread pool made on first use and kept for the
// life of the process.
#pragma once

#include <boost/asio/thread_pool.hpp>

namespace pelorin_agent::utils::runtime {

// max(hardware threads, 4) worker threads.
boost::asio::thread_pool& pool();
inline boost::asio::thread_pool::executor_type executor() {
    return pool().get_executor();
}

}  // namespace pelorin_agent::utils::runtime
