#include "stage.hpp"

#include <cctype>
#include <fstream>
#include <stdexcept>

#include "api/http.hpp"
#include "support/run_task.hpp"

namespace pelorin_agent::bench {

using utils::json::Json;
using utils::json::OrderedJson;

// The demo backend's counts: a few dozen routes.
constexpr std::size_t kCountsLimit = 1u << 20;

std::filesystem::path log_file(const Options& options, const std::string& name) {
    const auto dir = options.out_dir / "logs";
    std::filesystem::create_directories(dir);
    return dir / (name + ".log");
}

Environment program_environment(const Environment& extra) {
    Environment environment = {{"NO_AT_BRIDGE", "1"}, {"GDK_BACKEND", "x11"}};
    environment.insert(environment.end(), extra.begin(), extra.end());
    return environment;
}

namespace {

// Debian's bundle of the system's roots, as OpenSSL's default store reads it.
constexpr const char* kSystemRoots = "/etc/ssl/certs/ca-certificates.crt";

std::string read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) throw std::runtime_error("cannot read " + file.string());
    return text;
}

}  // namespace

DemoBackendProcess::DemoBackendProcess(const Options& options, const std::string& name,
                                       unsigned screenshot_every, bool https)
    : log_(log_file(options, name + "-demo-backend")) {
    std::filesystem::remove(log_);
    const auto root = options.out_dir / (name + "-root.pem");
    std::vector<std::string> argv = {(build_directory() / "pelorin-demo-backend").string(),
                                     "--port",
                                     "0",
                                     "--screenshot-every",
                                     std::to_string(screenshot_every),
                                     "--verbose",
                                     "--no-state"};
    if (https) {
        std::filesystem::remove(root);
        argv.insert(argv.end(), {"--https", root.string()});
    }
    child_ = std::make_unique<Child>(ChildOptions{.argv = std::move(argv), .log_file = log_});
    const std::string scheme = https ? "https://" : "http://";
    // It prints its address on the first line once it listens.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (url_.empty()) {
        std::ifstream in(log_);
        std::string line;
        if (std::getline(in, line) && in.good() && line.starts_with(scheme)) url_ = line;
        if (!url_.empty()) break;
        if (std::chrono::steady_clock::now() > deadline || !child_->running())
            throw std::runtime_error("the demo backend did not start");
        pause_for(std::chrono::milliseconds(20));
    }
    if (https) {
        const auto trust = options.out_dir / (name + "-trust.pem");
        std::ofstream(trust, std::ios::binary) << read_file(kSystemRoots) << "\n"
                                               << read_file(root);
        client_environment_ = {{"SSL_CERT_FILE", trust.string()}};
        root_ = root;
    }
}

Json DemoBackendProcess::counts() const {
    const auto get = [this](const std::string& path) {
        return testing::run_task(
            [](std::string url,
               std::optional<std::filesystem::path> root) -> utils::async::Task<Json> {
                api::http::Client client({.trusted_roots = std::move(root)});
                auto sending = client.send({api::http::Method::Get, url});
                auto sent = co_await std::move(sending);
                if (!sent) throw std::runtime_error("the demo backend gave no counts");
                auto reading = sent->json(kCountsLimit);
                auto body = co_await std::move(reading);
                if (!body) throw std::runtime_error("the demo backend's counts are not JSON");
                co_return std::move(*body);
            }(url_ + path, root_),
            1);
    };
    Json counts = get("/api/demo/counts");
    counts.update(get("/api/demo/connections"));
    // "GET /api/ingest/jobs -> 200"
    Json by_route = Json::object();
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) {
        const auto arrow = line.find(" -> ");
        if (arrow == std::string::npos) continue;
        const std::string route = line.substr(0, arrow);
        if (route.ends_with("/api/demo/counts") || route.ends_with("/api/demo/connections"))
            continue;
        by_route[route] = by_route.value(route, 0) + 1;
    }
    counts["by_route"] = std::move(by_route);
    return counts;
}

FrontApps::FrontApps(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        const xcb_window_t w = client_.create_window();
        std::string klass = name;
        klass[0] = char(std::toupper(static_cast<unsigned char>(klass[0])));
        client_.set_text_property(w, "WM_CLASS", "STRING", name + '\0' + klass + '\0');
        windows_.push_back(w);
    }
    bring_to_front(0);
}

void FrontApps::bring_to_front(std::size_t index) {
    client_.set_active_window(windows_.at(index % windows_.size()));
}

RunnerProcess::RunnerProcess(const Options& options, const std::string& name,
                             const Environment& extra)
    : child_(ChildOptions{.argv = {(build_directory() / "pelorin-agent-cli").string()},
                          .set_env = program_environment(extra),
                          .pipe_stdin = true,
                          .pipe_stdout = true}),
      log_(log_file(options, name + "-runner"), std::ios::app) {}

Result<OrderedJson> RunnerProcess::call(const std::string& cmd, Json args,
                                        std::chrono::milliseconds limit) {
    const long id = next_id_++;
    const Json request = {{"cmd", cmd}, {"args", std::move(args)}, {"id", id}};
    if (!child_.write(utils::json::to_compact(request) + "\n")) return Error("the runner is gone");
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return Error("no answer to " + cmd);
        auto line = child_.read_line(left);
        if (!line) return Error("no answer to " + cmd);
        if (!line->starts_with("{")) {
            log_ << *line << "\n";
            continue;
        }
        auto answer = utils::json::parse_ordered(*line);
        if (!answer || !answer->contains("id") || answer->at("id") != id) continue;
        if (answer->value("ok", false)) return answer->value("value", OrderedJson());
        return Error(answer->value("error", std::string("no error text")));
    }
}

void RunnerProcess::finish() {
    child_.close_stdin();
    while (auto line = child_.read_line(std::chrono::seconds(20))) log_ << *line << "\n";
    child_.wait(std::chrono::seconds(5));
}

void sign_in_and_clock_in(RunnerProcess& runner, const std::string& backend_url) {
    auto expect = [](const char* what, const Result<OrderedJson>& answer) {
        if (!answer) throw std::runtime_error(std::string(what) + ": " + answer.error().message());
    };
    expect("login", runner.call("login", {{"request",
                                           {{"email", "bench@example.com"},
                                            {"password", "bench"},
                                            {"server_url", backend_url}}}}));
    expect("accept_consent", runner.call("accept_consent", {{"version", "1.0.0"}}));
    expect("clock_in", runner.call("clock_in"));
}

}  // namespace pelorin_agent::bench
