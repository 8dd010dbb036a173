// The headless runner end to end, as a child process fed through its standard input.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/cli_runner.hpp"
#include "support/temp_home.hpp"
#include "utils/json.hpp"

namespace pelorin_agent {
namespace {

using namespace std::chrono_literals;
using utils::json::OrderedJson;

using testing::Runner;
using testing::runner_path;

TEST(CommandRunner, AnswersEachRequestEchoingItsIdAndEndsAtEof) {
    testing::TempHome home;
    Runner runner;
    ASSERT_TRUE(runner.started()) << runner_path();

    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"cmd":"nope","args":{}})", R"({"ok":false,"error":"Command nope not found"})"},
        {R"({"id":7,"cmd":"plugin:os|hostname"})",
         R"({"id":7,"ok":false,"error":"Command plugin:os|hostname not allowed by ACL"})"},
        {R"({"cmd":"plugin:shell|open","id":"x"})",
         R"({"id":"x","ok":false,"error":"Command plugin:shell|open not found"})"},
        {R"({"cmd":"Get_current_app","id":{"b":1,"a":[null]}})",
         R"({"id":{"b":1,"a":[null]},"ok":false,"error":"Command Get_current_app not found"})"},
        {R"(garbage line)", R"({"ok":false,"error":"Invalid request: invalid JSON at byte 1"})"},
        {R"({"id":3,"cmd":5})",
         R"({"id":3,"ok":false,"error":"Invalid request: \"cmd\" must be a text"})"},
        {R"([1,2])", R"({"ok":false,"error":"Invalid request: \"cmd\" must be a text"})"},
    };
    // Each answer comes while standard input is still open.
    for (const auto& [request, answer] : cases) {
        runner.send(request);
        EXPECT_EQ(runner.next_answer(), answer) << request;
    }

    // A command that exists: its answer carries a value.
    runner.send(R"({"id":null,"cmd":"get_current_app","args":{"ignored":true}})");
    auto answer = utils::json::parse_ordered(runner.next_answer());
    ASSERT_TRUE(answer.ok());
    ASSERT_TRUE(answer->is_object());
    EXPECT_EQ(answer->begin().key(), "id");
    EXPECT_EQ(answer->at("ok"), true);
    EXPECT_TRUE(answer->contains("value"));

    runner.close_stdin();
    EXPECT_EQ(runner.wait_for_exit(), 0);
}

TEST(CommandRunner, RequestsSentBeforeEofAreAllAnsweredFirst) {
    testing::TempHome home;
    Runner runner;
    ASSERT_TRUE(runner.started());
    for (int i = 0; i < 20; ++i)
        runner.send(R"({"id":)" + std::to_string(i) + R"(,"cmd":"get_current_app"})");
    runner.send("");  // a blank line is no request
    runner.close_stdin();
    std::vector<bool> seen(20, false);
    for (int i = 0; i < 20; ++i) {
        auto answer = utils::json::parse_ordered(runner.next_answer());
        ASSERT_TRUE(answer.ok()) << i;
        const int id = answer->at("id").get<int>();
        ASSERT_TRUE(id >= 0 && id < 20);
        EXPECT_FALSE(seen[id]);
        seen[id] = true;
    }
    EXPECT_EQ(runner.wait_for_exit(), 0);
}

TEST(CommandRunner, EmptyInputEndsAtOnce) {
    testing::TempHome home;
    Runner runner;
    ASSERT_TRUE(runner.started());
    runner.close_stdin();
    EXPECT_EQ(runner.wait_for_exit(10s), 0);
}

}  // namespace
}  // namespace pelorin_agent
