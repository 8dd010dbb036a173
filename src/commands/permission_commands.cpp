#include "commands/permission_commands.hpp"

#include <chrono>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "platform/screen_permission.hpp"

namespace pelorin_agent::commands {
namespace {

using namespace std::chrono_literals;
using utils::async::Task;
using utils::json::OrderedJson;

// Listing the capture devices is what makes the system show its prompt for this program.
void start_device_listing() {
    std::vector<std::string> args = {"-f", "avfoundation", "-list_devices", "true", "-i", ""};
    // Not installed, or not startable: the prompt simply does not come this way.
    (void)platform::process::spawn_detached("ffmpeg", std::move(args));
}

// Clears the flag however the request ends.
struct InProgress {
    InProgress() { PERMISSION_REQUEST_IN_PROGRESS.store(true, std::memory_order_release); }
    ~InProgress() { PERMISSION_REQUEST_IN_PROGRESS.store(false, std::memory_order_release); }
    InProgress(const InProgress&) = delete;
    InProgress& operator=(const InProgress&) = delete;
};

Task<Result<OrderedJson>> run_get_permissions_status(Json, CommandContext) {
    co_return to_json(get_permissions_status());
}

Task<Result<OrderedJson>> run_request_permissions(Json, CommandContext) {
    co_await request_permissions();
    co_return OrderedJson(nullptr);
}

}  // namespace

OrderedJson to_json(const PermissionsStatus& status) {
    OrderedJson j;
    j["screen_recording"] = status.screen_recording;
    j["accessibility"] = status.accessibility;
    return j;
}

PermissionsStatus get_permissions_status() {
    return {platform::screen_permission().has_access(), true};
}

Task<void> request_permissions() {
    if (PERMISSION_REQUEST_IN_PROGRESS.load(std::memory_order_acquire)) co_return;
    InProgress in_progress;
    platform::ScreenPermission& permission = platform::screen_permission();
    if (!permission.has_access()) {
        permission.request_access();
        co_await utils::async::sleep_for(100ms);
    }
    start_device_listing();
    co_await utils::async::sleep_for(1s);
}

CommandList permission_commands() {
    return {{"get_permissions_status", run_get_permissions_status},
            {"request_permissions", run_request_permissions}};
}

}  // namespace pelorin_agent::commands
