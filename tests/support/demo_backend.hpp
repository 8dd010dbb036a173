// A backend that behaves like a real one for every route the agent calls: any
// e-mail and password sign in, registration issues a fresh token and only issued tokens are
// accepted, clock events make work sessions, heartbeats and events are counted, and now and then
// a screenshot job asks for an upload to the server itself. Its state lives in memory and, when
// it is given a file, is kept there between runs. For demos, window tests and benchmarks on
// loopback; never a product backend.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/demo_state.hpp"
#include "support/fake_backend.hpp"

namespace pelorin_agent::testing {

// The bounds of a request to the demo backend: the heads the agent sends are short, and its
// largest body is a screenshot upload.
inline constexpr std::size_t kDemoHeadLimit = 64u << 10;
inline constexpr std::size_t kDemoBodyLimit = 16u << 20;
inline constexpr std::chrono::milliseconds kDemoIdleTimeout = std::chrono::seconds(30);
// Only counts moved: saved at most this often while it runs, and when it stops.
inline constexpr std::chrono::seconds kDemoCountsSavePeriod{5};

class DemoBackend {
  public:
    struct Options {
        std::uint16_t port = 0;  // 0: any free port
        // A screenshot job on every n-th job poll of a device; 0: never.
        unsigned screenshot_every = 30;
        // Print one line per request on standard output.
        bool verbose = false;
        // The file that keeps the state between runs (see demo_state.hpp); none: in memory only.
        std::optional<std::filesystem::path> state_file{};
        // A connection that sends no whole request for this long is closed.
        std::chrono::milliseconds idle_timeout = kDemoIdleTimeout;
        // Serve https, with a certificate for 127.0.0.1 of a root made at the start.
        bool tls = false;
    };

    explicit DemoBackend(Options options);
    ~DemoBackend();
    DemoBackend(const DemoBackend&) = delete;
    DemoBackend& operator=(const DemoBackend&) = delete;

    // "http://127.0.0.1:PORT", or https.
    std::string url() const;
    // Over https: a PEM file of the root that signed its certificate, removed with it.
    std::filesystem::path root_file() const;
    DemoCounts counts() const;
    // What it had to say about its state file (also written to standard error), oldest first.
    std::vector<std::string> notices() const;

    struct State;

  private:
    std::shared_ptr<State> state_;
    std::unique_ptr<FakeBackend> server_;
};

}  // namespace pelorin_agent::testing
