// The backend's answers to a sign-in: POST /api/auth/employee-login, then POST
// /api/devices/employee-register. Input: the sign-in answer NUL the registration answer. Any
// answers end in a signed-in status or one error text, never an exception or a crash. The
// services a sign-in starts are handed to an executor that never runs, and the keychain is out
// of reach (fuzz_home), so nothing else of the program is touched.
#include <boost/asio/io_context.hpp>

#include <memory>

#include "commands/auth.hpp"
#include "fuzz/fuzz_backend.hpp"
#include "fuzz/fuzz_support.hpp"

using namespace pelorin_agent;

namespace {

utils::async::Task<void> sign_in(std::string server_url, commands::CommandContext context) {
    commands::LoginRequest request{"ada@example.com", "secret-password", std::move(server_url)};
    auto signing_in = commands::login(std::move(request), std::move(context));
    const auto status = co_await std::move(signing_in);
    if (status) {
        fuzzing::check(status->is_authenticated, "a sign-in that succeeds is authenticated");
    } else {
        const std::string& text = status.error().message();
        fuzzing::check(text.find("secret-password") == std::string::npos, "no password");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto& w = fuzzing::backend_world();
    const auto parts = fuzzing::split(fuzzing::as_text(data, size), 2);
    w.backend.on("POST", "/api/auth/employee-login", fuzzing::ok_body(parts[0]));
    w.backend.on("POST", "/api/devices/employee-register", fuzzing::ok_body(parts[1]));
    // Whatever the sign-in starts is dropped with this one, unrun.
    boost::asio::io_context never_run;
    fuzzing::run(
        w.io, sign_in(w.backend.url(),
                      commands::CommandContext{fuzzing::fuzz_session(), never_run.get_executor()}));
    return 0;
}
