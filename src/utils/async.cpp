#include "utils/async.hpp"

#include "utils/logging.hpp"

namespace pelorin_agent::utils::async {

void report_escaped(const std::string& task, std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        logging::error("pelorin_agent", "Task {} ended with an exception: {}", task, e.what());
    } catch (...) {
        logging::error("pelorin_agent", "Task {} ended with an unknown exception", task);
    }
}

}  // namespace pelorin_agent::utils::async
