// The demo backend's program as scripts/run starts it: its state across a kill and an interrupt,
// where it keeps it, and what it says of a damaged file.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "bench/child.hpp"
#include "support/demo_client.hpp"
#include "support/demo_state.hpp"
#include "support/temp_home.hpp"

namespace pelorin_agent::testing {
namespace {

namespace fs = std::filesystem;
using api::http::Method;
using utils::json::Json;

// The program, started and listening: its address and what it printed before that.
struct DemoProgram {
    std::unique_ptr<bench::Child> child;
    std::string url;
    std::vector<std::string> said;
};

DemoProgram start_demo(std::vector<std::string> args,
                       std::vector<std::pair<std::string, std::string>> env = {}) {
    DemoProgram program;
    std::vector<std::string> argv = {(bench::build_directory() / "pelorin-demo-backend").string(),
                                     "--port", "0"};
    argv.insert(argv.end(), args.begin(), args.end());
    program.child = std::make_unique<bench::Child>(
        bench::ChildOptions{.argv = argv, .set_env = std::move(env), .pipe_stdout = true});
    while (auto line = program.child->read_line(std::chrono::seconds(30))) {
        if (line->starts_with("http://127.0.0.1:")) {
            program.url = *line;
            break;
        }
        program.said.push_back(*line);
    }
    return program;
}

// Ends it with `signal`: its exit status.
std::optional<int> end_demo(DemoProgram& program, int signal) {
    ::kill(program.child->pid(), signal);
    return program.child->wait(std::chrono::seconds(30));
}

Json counts_of(const std::string& url) {
    return demo_call(Method::Get, url + "/api/demo/counts").body;
}

TEST(DemoBackendProgram, KeepsItsStateThroughAKillAndAnInterrupt) {
    TempHome home;
    const fs::path file = home.root() / "demo" / "state.json";

    DemoProgram first = start_demo({"--state", file.string()});
    ASSERT_FALSE(first.url.empty());
    EXPECT_TRUE(first.said.empty());
    const std::string token = demo_device_token(first.url, "ada@example.com");
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(demo_event(first.url, token, "clock_in", "2026-12-15T09:00:00.000Z"), 200);
    // Killed outright: what a restart needs was saved before it was answered.
    EXPECT_EQ(end_demo(first, SIGKILL), 128 + SIGKILL);

    DemoProgram second = start_demo({"--state", file.string()});
    ASSERT_FALSE(second.url.empty());
    EXPECT_TRUE(second.said.empty());
    EXPECT_EQ(demo_call(Method::Get, second.url + "/api/auth/simple-session", token).status, 200);
    const DemoReply recent =
        demo_call(Method::Get, second.url + "/api/employees/sessions/recent", token);
    ASSERT_EQ(recent.body["sessions"].size(), 1u);
    EXPECT_EQ(recent.body["sessions"][0]["started_at"], "2026-12-15T09:00:00.000Z");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(demo_call(Method::Post, second.url + "/api/ingest/heartbeat", token, "{}").status,
                  200);
    const Json counts = counts_of(second.url);
    // Ctrl+C: it ends cleanly and keeps the counts too.
    EXPECT_EQ(end_demo(second, SIGINT), 0);

    DemoProgram third = start_demo({"--state", file.string()});
    ASSERT_FALSE(third.url.empty());
    EXPECT_EQ(counts_of(third.url), counts);
    EXPECT_EQ(demo_call(Method::Get, third.url + "/api/auth/simple-session", token).status, 200);
    EXPECT_EQ(end_demo(third, SIGTERM), 0);
}

TEST(DemoBackendProgram, KeepsItsStateUnderTheStateHomeUnlessToldOtherwise) {
    TempHome home;
    struct Case {
        std::string label;
        std::vector<std::string> args;
        std::string state_home;
        std::optional<fs::path> file;  // where the state must be, none: nowhere
    };
    const fs::path state_home = home.root() / "xdg-state";
    const std::vector<Case> cases = {
        {"XDG_STATE_HOME",
         {},
         state_home.string(),
         state_home / "pelorin-demo-backend" / "state.json"},
        // A relative XDG_STATE_HOME is ignored, as the base directory rules say.
        {"relative XDG_STATE_HOME",
         {},
         "relative",
         home.root() / ".local" / "state" / "pelorin-demo-backend" / "state.json"},
        {"--no-state", {"--no-state"}, state_home.string(), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::error_code ec;
        fs::remove_all(state_home, ec);
        fs::remove_all(home.root() / ".local", ec);
        DemoProgram demo = start_demo(c.args, {{"XDG_STATE_HOME", c.state_home}});
        ASSERT_FALSE(demo.url.empty());
        EXPECT_FALSE(demo_device_token(demo.url, "ada@example.com").empty());
        EXPECT_EQ(end_demo(demo, SIGTERM), 0);
        if (c.file) {
            auto record = load_demo_state(*c.file);
            ASSERT_TRUE(record.ok()) << record.error().message();
            ASSERT_TRUE(record->has_value());
            EXPECT_EQ((*record)->employees.count("ada@example.com"), 1u);
        } else {
            EXPECT_FALSE(fs::exists(state_home));
            EXPECT_FALSE(fs::exists(home.root() / ".local"));
        }
    }
}

TEST(DemoBackendProgram, SaysOnceThatAFileIsDamagedAndServesAFreshState) {
    TempHome home;
    const fs::path file = home.root() / "state.json";
    std::ofstream(file) << R"({"version":1,"next_id":)";

    DemoProgram demo = start_demo({"--state", file.string()});
    ASSERT_FALSE(demo.url.empty());
    ASSERT_EQ(demo.said.size(), 1u);
    EXPECT_EQ(demo.said[0], "pelorin-demo-backend: ignoring the saved state in " + file.string() +
                                " (invalid JSON at byte 24); starting with a fresh one");
    EXPECT_EQ(counts_of(demo.url)["requests"], 0);
    EXPECT_FALSE(demo_device_token(demo.url, "ada@example.com").empty());
    EXPECT_EQ(end_demo(demo, SIGINT), 0);
    // Nothing more was said.
    EXPECT_FALSE(demo.child->read_line(std::chrono::seconds(1)));
}

}  // namespace
}  // namespace pelorin_agent::testing
