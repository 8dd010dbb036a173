// A fake backend on loopback for the targets whose reader sits behind a request: the route under
// test answers with the input, so the reader gets it through the real HTTP client.
#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <string>
#include <string_view>

#include "api/http.hpp"
#include "fuzz/fuzz_support.hpp"
#include "storage/database.hpp"
#include "support/fake_backend.hpp"
#include "support/session.hpp"

namespace pelorin_agent::fuzzing {

// Made once per process, with a signed-in session pointing at it.
inline testing::FakeBackend& fuzz_backend() {
    static testing::FakeBackend backend(testing::FakeBackend::Options{.record = false});
    return backend;
}

// The process's shared state, holding that session.
inline const storage::AppStateHandle& fuzz_session() {
    static const storage::AppStateHandle state =
        testing::publish_session(fuzz_backend().url(), "fuzz-token");
    return state;
}

// What a target behind a request runs with, made before its first input: a private home with its
// database, the quiet logger, the backend with the session, a short default deadline (nothing
// here may wait long), and the io_context the requests run on.
struct BackendWorld {
    BackendWorld() : backend(fuzz_backend()) {
        fuzz_home();
        quiet_logging();
        if (!storage::database::init()) fail("database set up");
        api::http::set_default_deadline_for_testing(std::chrono::seconds(2));
        state = fuzz_session();
    }

    boost::asio::io_context io;
    testing::FakeBackend& backend;
    storage::AppStateHandle state;
};

inline BackendWorld& backend_world() {
    static BackendWorld world;
    return world;
}

// A 200 answer with the input as its body.
inline testing::Answer ok_body(std::string_view body) {
    return testing::Answer{
        200, std::string(body), {{"Content-Type", "application/json"}, {"Connection", "close"}}};
}

}  // namespace pelorin_agent::fuzzing
