// The backend's answer to GET /api/auth/simple-session, as the sign-in restore and the sync
// loop's check read it: the input is the whole HTTP answer. Only a 2xx status is valid, only 401
// and 403 reject the token, and neither check ends in an exception or a crash.
#include <boost/asio/io_context.hpp>

#include "commands/auth.hpp"
#include "fuzz/fuzz_backend.hpp"
#include "fuzz/fuzz_support.hpp"
#include "sampling/drain.hpp"

using namespace pelorin_agent;

namespace {

utils::async::Task<void> check_both(std::string server_url) {
    auto validating = commands::validate_token_with_server(server_url, "fuzz-token");
    const commands::TokenCheck check = co_await std::move(validating);
    // Both read the same answer: only the answer, not the machine's load, may part them (at 2 s
    // the second check ran out of time in a CI run on busy cores).
    auto asking = sampling::is_online(std::chrono::seconds(10));
    const bool online = co_await std::move(asking);
    fuzzing::check(online == (check == commands::TokenCheck::Valid), "both checks agree");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto& w = fuzzing::backend_world();
    w.backend.on("GET", "/api/auth/simple-session",
                 testing::Answer{.raw = std::string(fuzzing::as_text(data, size))});
    fuzzing::run(w.io, check_both(w.backend.url()));
    return 0;
}
