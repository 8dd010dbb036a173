#include "utils/runtime.hpp"

#include <algorithm>
#include <thread>

namespace pelorin_agent::utils::runtime {

boost::asio::thread_pool& pool() {
    // Never destroyed: detached tasks may still run while static objects are torn down.
    static auto* pool =
        new boost::asio::thread_pool(std::max<size_t>(std::thread::hardware_concurrency(), 4));
    return *pool;
}

}  // namespace pelorin_agent::utils::runtime
