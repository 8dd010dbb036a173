// A message from the page: read into a command name and an argument object or refused, and the
// arguments read by the commands' readers (texts, the sign-in request) or refused with a text.
#include "commands/dispatcher.hpp"
#include "fuzz/fuzz_support.hpp"
#include "shell/bridge.hpp"

using namespace pelorin_agent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto call = shell::parse_bridge_message(fuzzing::as_text(data, size));
    if (!call) return 0;
    fuzzing::check(call->args.is_object(), "the arguments are an object");
    for (const char* key : {"version", "employeeId", "deviceId"})
        (void)commands::text_argument(call->args, key, call->cmd);
    (void)commands::login_request_argument(call->args, &call->repeated, "request", call->cmd);
    for (const auto& [key, value] : call->args.items()) {
        (void)commands::json_kind(value);
        (void)commands::read_login_request(value);
    }
    return 0;
}
