// A request line of the headless runner: read into an id and a call, or a refusal that still
// carries the id, and the call's arguments read by the commands' readers.
#include "commands/dispatcher.hpp"
#include "commands/requests.hpp"
#include "fuzz/fuzz_support.hpp"

using namespace pelorin_agent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const commands::RunnerRequest request =
        commands::read_runner_request(fuzzing::as_text(data, size));
    if (request.id) (void)utils::json::to_compact(*request.id);
    if (!request.call) {
        fuzzing::check(request.call.error().message().starts_with("Invalid request: "),
                       "a refusal names the request");
        return 0;
    }
    fuzzing::check(request.call->args.is_object(), "the arguments are an object");
    for (const char* key : {"version", "employeeId", "deviceId"})
        (void)commands::text_argument(request.call->args, key, request.call->cmd);
    (void)commands::login_request_argument(request.call->args, &request.call->repeated, "request",
                                           request.call->cmd);
    return 0;
}
