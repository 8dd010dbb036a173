#include "utils/runtime.hpp"

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

namespace pelorin_agent::utils::runtime {
namespace {

std::once_flag g_made;
std::atomic<boost::asio::thread_pool*> g_pool{nullptr};

}  // namespace

boost::asio::thread_pool& pool() {
    // Not a static object: detached tasks may still run while static objects are torn down,
    // unless the program shut the runtime down first. The process-wide state those tasks use
    // (the shared records and their locks) is never destroyed either, so no task left waiting
    // in one at exit is woken or destroyed by its destructor.
    std::call_once(g_made, [] { g_pool.store(new boost::asio::thread_pool(kThreads)); });
    return *g_pool.load();
}

void stop() {
    if (auto* p = g_pool.load()) p->stop();
}

bool shutdown(std::chrono::milliseconds grace) {
    auto* p = g_pool.load();
    if (!p) return true;
    p->stop();
    std::promise<void> joined;
    auto ended = joined.get_future();
    // Detached: if a thread is stuck, the one waiting for it stays behind with it.
    std::thread([p, joined = std::move(joined)]() mutable {
        p->join();
        joined.set_value();
    }).detach();
    if (ended.wait_for(grace) != std::future_status::ready) return false;
    g_pool.store(nullptr);
    // Destroys the tasks still queued or waiting: those parked in locks first (utils::async's
    // ParkedTasks), then the rest.
    delete p;
    return true;
}

}  // namespace pelorin_agent::utils::runtime
