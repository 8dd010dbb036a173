// A fake backend on loopback for the targets whose reader sits behind a request: the route under
// test answers with the input, so the reader gets it through the real HTTP client.
#pragma once

#include <string>
#include <string_view>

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

// A 200 answer with the input as its body.
inline testing::Answer ok_body(std::string_view body) {
    return testing::Answer{
        200, std::string(body), {{"Content-Type", "application/json"}, {"Connection", "close"}}};
}

}  // namespace pelorin_agent::fuzzing
