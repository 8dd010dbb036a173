#include "commands/permission_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "command_harness.hpp"
#include "platform/screen_permission.hpp"
#include "support/fake_desktop.hpp"

namespace pelorin_agent::commands {
namespace {

using namespace std::chrono_literals;
using ::testing::IsEmpty;

// A permission whose answer the test sets; it counts the requests.
class StandInPermission final : public platform::ScreenPermission {
  public:
    explicit StandInPermission(bool granted) : granted_(granted) {
        platform::set_screen_permission_for_testing(this);
    }
    ~StandInPermission() override { platform::set_screen_permission_for_testing(nullptr); }
    bool has_access() override { return granted_; }
    void request_access() override { ++requests; }

    int requests = 0;

  private:
    bool granted_;
};

// The state letter of a process ('Z' for a zombie), or 0 once it is gone.
char process_state(const std::string& pid) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return 0;
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : 0;
}

// A fake `ffmpeg` that writes its arguments, one "<arg>" a line, and its process id, then runs
// on until the test lets it end, its directory goes or 30 s have passed (a fake that starts after
// its test has ended must not run on for ever).
class Permissions : public testing::CommandHarness {
  protected:
    void SetUp() override {
        desktop_.add_tool("ffmpeg",
                          "for a in \"$@\"; do printf '<%s>\\n' \"$a\"; done > \"$d/ffmpeg.args\"\n"
                          "echo $$ > \"$d/ffmpeg.pid.tmp\"; mv \"$d/ffmpeg.pid.tmp\" "
                          "\"$d/ffmpeg.pid\"\n"
                          "i=0; while [ ! -e \"$d/ffmpeg.release\" ] && [ -d \"$d\" ] &&\n"
                          "  [ $i -lt 1500 ]; do sleep 0.02; i=$((i + 1)); done\n");
    }
    void TearDown() override {
        release_ffmpeg();
        CommandHarness::TearDown();
    }

    // Runs the request until it sleeps on the fake clock.
    void pump_until_asleep() {
        ASSERT_TRUE(pump_until([&] { return clock_.sleeping() > 0 || answered(); }));
        ASSERT_FALSE(answered());
    }
    // The request, asleep on its last wait, answers null exactly when that second has passed.
    void expect_null_after_one_second() {
        clock_.advance(999ms);
        io_.poll();
        EXPECT_EQ(clock_.due_within(1ms), 1u) << "woke early";
        EXPECT_FALSE(answered());
        clock_.advance(1ms);
        ASSERT_TRUE(pump_until([&] { return answered(); }));
        EXPECT_EQ(utils::json::to_compact(*finish()), "null");
    }
    bool ffmpeg_started() {
        return pump_until([&] { return std::filesystem::exists(desktop_.file("ffmpeg.pid")); });
    }
    void release_ffmpeg() { std::ofstream(desktop_.file("ffmpeg.release")).put('\n'); }
    // Lets the running fake end, then waits until it has been reaped.
    void expect_reaped() {
        const std::string pid = desktop_.read("ffmpeg.pid");
        ASSERT_FALSE(pid.empty());
        release_ffmpeg();
        const auto limit = std::chrono::steady_clock::now() + 30s;
        while (process_state(pid.substr(0, pid.find('\n'))) != 0 &&
               std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(process_state(pid.substr(0, pid.find('\n'))), 0) << "left unreaped";
    }
    static constexpr const char* kArgs =
        "<-f>\n<avfoundation>\n<-list_devices>\n<true>\n<-i>\n<>\n";

    testing::FakeDesktop desktop_;
};

TEST_F(Permissions, StatusIsThePlatformsAnswerAndAccessibilityIsAlwaysGranted) {
    // This platform has no gate.
    EXPECT_EQ(run("get_permissions_status"), R"({"screen_recording":true,"accessibility":true})");
    {
        StandInPermission missing(false);
        EXPECT_EQ(run("get_permissions_status"),
                  R"({"screen_recording":false,"accessibility":true})");
        EXPECT_EQ(missing.requests, 0);
    }
    EXPECT_THAT(log_.lines(), IsEmpty());
    EXPECT_EQ(desktop_.runs("ffmpeg"), 0);
}

TEST_F(Permissions, AGrantedPermissionIsNotRequestedButTheDeviceListingStillStarts) {
    StandInPermission granted(true);
    call("request_permissions");
    pump_until_asleep();
    EXPECT_TRUE(PERMISSION_REQUEST_IN_PROGRESS.load());
    ASSERT_TRUE(ffmpeg_started());
    EXPECT_EQ(desktop_.read("ffmpeg.args"), kArgs);
    EXPECT_EQ(granted.requests, 0);

    // The second of waiting ends the request while the child still runs: it is not waited for.
    expect_null_after_one_second();
    EXPECT_FALSE(PERMISSION_REQUEST_IN_PROGRESS.load());
    EXPECT_FALSE(std::filesystem::exists(desktop_.file("ffmpeg.release")));
    expect_reaped();
    EXPECT_THAT(log_.lines(), IsEmpty());
}

TEST_F(Permissions, AMissingPermissionIsRequestedAndTheListingFollowsAfterAPause) {
    StandInPermission missing(false);
    call("request_permissions");
    pump_until_asleep();
    EXPECT_EQ(missing.requests, 1);
    EXPECT_EQ(desktop_.runs("ffmpeg"), 0);  // not before the 100 ms

    clock_.advance(99ms);
    pump_until_asleep();
    EXPECT_EQ(desktop_.runs("ffmpeg"), 0);
    clock_.advance(1ms);
    ASSERT_TRUE(ffmpeg_started());
    EXPECT_EQ(desktop_.read("ffmpeg.args"), kArgs);
    pump_until_asleep();
    expect_null_after_one_second();
    EXPECT_EQ(missing.requests, 1);
    expect_reaped();
}

TEST_F(Permissions, ARequestWhileOneRunsAnswersAtOnceAndDoesNothing) {
    StandInPermission missing(false);
    call("request_permissions");
    pump_until_asleep();
    std::vector<Result<OrderedJson>> second;
    ASSERT_TRUE(dispatch_command("request_permissions", Json::object(),
                                 {state_, io_.get_executor()},
                                 [&](Result<OrderedJson> r) { second.push_back(std::move(r)); }));
    ASSERT_TRUE(pump_until([&] { return !second.empty(); }));
    EXPECT_EQ(utils::json::to_compact(*second.front()), "null");
    EXPECT_EQ(missing.requests, 1);
    EXPECT_FALSE(answered());

    EXPECT_EQ(utils::json::to_compact(*finish()), "null");
    // The child was started, not waited for: its script may not have run yet.
    ASSERT_TRUE(ffmpeg_started());
    EXPECT_EQ(desktop_.runs("ffmpeg"), 1);
    EXPECT_FALSE(PERMISSION_REQUEST_IN_PROGRESS.load());

    // Once it has ended, a request runs again.
    EXPECT_EQ(run("request_permissions"), "null");
    EXPECT_EQ(missing.requests, 2);
}

TEST_F(Permissions, WithoutFfmpegTheRequestBehavesTheSame) {
    desktop_.remove_tool("ffmpeg");
    call("request_permissions");
    pump_until_asleep();
    expect_null_after_one_second();
    EXPECT_THAT(log_.lines(), IsEmpty());
}

}  // namespace
}  // namespace pelorin_agent::commands
