// The program's one asynchronous runtime: a thread pool made on first use that lives until the
// program shuts it down on its way out.
#pragma once

#include <boost/asio/thread_pool.hpp>

#include <chrono>

namespace pelorin_agent::utils::runtime {

// The tasks mostly wait (timers, sockets), and each thread more only adds wake-ups as work
// moves between threads; two, so that one blocking call inside a task (a keychain prompt, a
// busy database) leaves the other free.
inline constexpr int kThreads = 2;

boost::asio::thread_pool& pool();
inline boost::asio::thread_pool::executor_type executor() {
    return pool().get_executor();
}

// The runtime's threads finish the step they are in and take no other; tasks stay as they are.
void stop();

// Ends every task of the runtime before the process goes: stop(), then, once the threads have
// ended, every task still waiting (on a timer, a socket, a lock) is destroyed while all it
// uses is still there. False when a thread is still inside a blocking call after `grace`: the
// runtime is then left as it is, and the caller must end the process without destructors.
// Nothing may use the runtime after a shutdown that returned true.
bool shutdown(std::chrono::milliseconds grace);

}  // namespace pelorin_agent::utils::runtime
