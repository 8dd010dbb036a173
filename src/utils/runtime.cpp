#include "utils/runtime.hpp"

namespace pelorin_agent::utils::runtime {

boost::asio::thread_pool& pool() {
    // Never destroyed: detached tasks may still run while static objects are torn down.
    static auto* pool = new boost::asio::thread_pool(kThreads);
    return *pool;
}

}  // namespace pelorin_agent::utils::runtime
