// A backend that behaves like a real one for every route the agent calls, kept in memory: any
// e-mail and password sign in, registration issues a fresh token and only issued tokens are
// accepted, clock events make work sessions, heartbeats and events are counted, and now and then
// a screenshot job asks for an upload to the server itself. For demos, window tests and
// benchmarks on loopback; never a product backend.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "support/fake_backend.hpp"

namespace pelorin_agent::testing {

struct DemoCounts {
    std::uint64_t logins = 0;
    std::uint64_t registrations = 0;
    std::uint64_t heartbeats = 0;
    std::uint64_t events = 0;  // events of every type, one per element of "events"
    std::map<std::string, std::uint64_t> events_by_type;
    std::uint64_t job_polls = 0;
    std::uint64_t uploads = 0;
    std::uint64_t refused = 0;   // requests answered 401
    std::uint64_t requests = 0;  // every request to a route but the counts' own
};

class DemoBackend {
  public:
    struct Options {
        std::uint16_t port = 0;  // 0: any free port
        // A screenshot job on every n-th job poll of a device; 0: never.
        unsigned screenshot_every = 30;
        // Print one line per request on standard output.
        bool verbose = false;
    };

    explicit DemoBackend(Options options);
    ~DemoBackend();
    DemoBackend(const DemoBackend&) = delete;
    DemoBackend& operator=(const DemoBackend&) = delete;

    // "http://127.0.0.1:PORT".
    std::string url() const;
    DemoCounts counts() const;

    struct State;

  private:
    std::shared_ptr<State> state_;
    std::unique_ptr<FakeBackend> server_;
};

}  // namespace pelorin_agent::testing
