// The stage every scenario plays on: options, the demo backend as a process of its own, the
// front applications the user works in, and the headless runner driven over its pipes.
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child.hpp"
#include "support/xvfb.hpp"
#include "utils/error.hpp"
#include "utils/json.hpp"

namespace pelorin_agent::bench {

struct Options {
    bool quick = false;
    std::filesystem::path out_dir;  // build/bench
    // The measured window of the resident scenarios.
    std::chrono::seconds window{120};
    // Time given to a program after its start, before anything is measured.
    std::chrono::seconds settle{15};
};

using Environment = std::vector<std::pair<std::string, std::string>>;

// build/pelorin-demo-backend on a free port, one line per request in its log file.
class DemoBackendProcess {
  public:
    // Screenshot jobs on every n-th job poll; 0: none. Over https with a root of its own, which
    // its clients trust beside the system's roots (see client_environment()).
    explicit DemoBackendProcess(const Options& options, const std::string& name,
                                unsigned screenshot_every = 0, bool https = false);
    const std::string& url() const { return url_; }
    // What a measured program needs to reach it: over https, SSL_CERT_FILE naming the system's
    // bundle with the backend's root added, so the whole store is loaded as users have it.
    const Environment& client_environment() const { return client_environment_; }
    pid_t pid() const { return child_->pid(); }
    // GET /api/demo/counts, with "by_route": the requests of each method and path since the
    // start, from its log.
    utils::json::Json counts() const;

  private:
    std::filesystem::path log_;
    std::unique_ptr<Child> child_;
    std::string url_;
    Environment client_environment_;
    std::optional<std::filesystem::path> root_;
};

// Windows that stand for the applications the user works in; one of them is in front.
class FrontApps {
  public:
    // Names of the applications, in WM_CLASS order "instance\0class\0".
    explicit FrontApps(const std::vector<std::string>& names = {"code", "firefox", "Terminal"});
    void bring_to_front(std::size_t index);
    std::size_t size() const { return windows_.size(); }

  private:
    testing::XClient client_;
    std::vector<xcb_window_t> windows_;
};

// The headless runner: requests with ids, answers matched to them, log lines into a file.
class RunnerProcess {
  public:
    RunnerProcess(const Options& options, const std::string& name, const Environment& extra = {});
    pid_t pid() const { return child_.pid(); }

    // The answer's value, or its error text; an error too when none came within the limit.
    Result<utils::json::OrderedJson> call(
        const std::string& cmd, utils::json::Json args = utils::json::Json::object(),
        std::chrono::milliseconds limit = std::chrono::seconds(40));
    // Closes its input and waits for it to end.
    void finish();

  private:
    Child child_;
    std::ofstream log_;
    long next_id_ = 1;
};

// Signs in at the demo backend with made-up credentials, accepts the consent and clocks in.
void sign_in_and_clock_in(RunnerProcess& runner, const std::string& backend_url);

// The log file of a program of a scenario: build/bench/logs/<scenario>-<program>.log.
std::filesystem::path log_file(const Options& options, const std::string& name);

// The environment every measured program gets: no accessibility bus, X11; and `extra`.
Environment program_environment(const Environment& extra = {});

}  // namespace pelorin_agent::bench
