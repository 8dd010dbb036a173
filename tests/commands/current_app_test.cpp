#include "commands/current_app.hpp"

#include <gtest/gtest.h>

#include "support/fake_desktop.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"

namespace pelorin_agent::commands {
namespace {

using sampling::app_focus::AppInfo;
using testing::run_task;

TEST(CurrentApp, FrontApplicationWithTheStandInTitle) {
    testing::FakeDesktop desktop;
    testing::LogCapture capture;
    desktop.set_front_app("Safari", "com.apple.Safari");
    const auto app = run_task(get_current_app());
    EXPECT_EQ(app, (AppInfo{"Safari", "com.apple.Safari", "Active Window"}));
    EXPECT_EQ(utils::json::to_compact(to_json(app)),
              R"({"name":"Safari","app_id":"com.apple.Safari","window_title":"Active Window"})");

    desktop.set_front_app("Terminal", "");
    EXPECT_EQ(run_task(get_current_app()), (AppInfo{"Terminal", "", "Active Window"}));
    EXPECT_EQ(desktop.runs("osascript"), 4);
    EXPECT_TRUE(capture.lines().empty());
}

TEST(CurrentApp, NoneWhenNothingIsInFrontOrTheToolIsMissing) {
    testing::FakeDesktop desktop;
    testing::LogCapture capture;
    desktop.set_front_app(std::nullopt, "com.apple.Safari");
    EXPECT_EQ(run_task(get_current_app()), std::nullopt);
    desktop.remove_tool("osascript");
    EXPECT_EQ(run_task(get_current_app()), std::nullopt);
    EXPECT_TRUE(capture.lines().empty());  // the query never logs
}

TEST(CurrentApp, JsonFormKeepsFieldOrderAndWritesAbsentValuesAsNull) {
    EXPECT_EQ(utils::json::to_compact(to_json(std::nullopt)), "null");
    EXPECT_EQ(utils::json::to_compact(to_json(AppInfo{"Zed", "", std::nullopt})),
              R"({"name":"Zed","app_id":"","window_title":null})");
}

}  // namespace
}  // namespace pelorin_agent::commands
