// The backend's answers to GET /api/devices/sessions (today's open work session) and GET
// /api/employees/sessions/recent, as the status commands read them: any answer gives a session
// state or the sessions value, never an exception or a crash.
#include <boost/asio/io_context.hpp>

#include "commands/session_status.hpp"
#include "fuzz/fuzz_backend.hpp"
#include "fuzz/fuzz_support.hpp"

using namespace pelorin_agent;

namespace {

utils::async::Task<void> read_both() {
    auto asking = commands::get_work_session(fuzzing::fuzz_session());
    const commands::WorkSessionInfo info = co_await std::move(asking);
    (void)commands::to_json(info);
    auto listing = commands::get_recent_sessions(fuzzing::fuzz_session());
    const auto sessions = co_await std::move(listing);
    fuzzing::check(sessions.ok(), "a 200 answer gives a value");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto& w = fuzzing::backend_world();
    const testing::Answer answer = fuzzing::ok_body(fuzzing::as_text(data, size));
    w.backend.on("GET", "/api/devices/sessions", answer);
    w.backend.on("GET", "/api/employees/sessions/recent", answer);
    fuzzing::run(w.io, read_both());
    return 0;
}
