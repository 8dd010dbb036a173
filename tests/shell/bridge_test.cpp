#include "shell/bridge.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "commands/dispatcher.hpp"
#include "permissions/permissions.hpp"
#include "storage/storage.hpp"
#include "utils/runtime.hpp"

namespace pelorin_agent::shell {
namespace {

using namespace std::chrono_literals;

TEST(Bridge, ReadsMessagesFromThePage) {
    auto call = parse_bridge_message(R"({"cmd":"login","args":{"request":{"email":"a"}}})");
    ASSERT_TRUE(call.ok());
    EXPECT_EQ(call->cmd, "login");
    EXPECT_EQ(call->args["request"]["email"], "a");
    auto bare = parse_bridge_message(R"({"cmd":"get_app_info"})");
    ASSERT_TRUE(bare.ok());
    EXPECT_TRUE(bare->args.is_object() && bare->args.empty());
    for (const char* bad : {R"({"args":{}})", R"({"cmd":5})", R"({"cmd":"x","args":[1]})", "[]",
                            R"({"cmd":"x","args":{"password":"hunter2"})"}) {
        auto parsed = parse_bridge_message(bad);
        ASSERT_FALSE(parsed.ok()) << bad;
        EXPECT_EQ(parsed.error().message().find("hunter2"), std::string::npos);
    }
}

// A parsed object keeps only the last of a repeated key: the reader keeps the sign-in request's
// members as sent, so that a repeated field is refused. Only the members of an argument's
// object count, and of a repeated "args" or argument key only the last, as in the object.
TEST(Bridge, KeepsARepeatedFieldOfTheSignInRequestForItsReader) {
    const std::string fine = R"({"email":"a","password":"p","server_url":"s"})";
    struct Case {
        std::string args;
        const char* error;  // nullptr: the request is read
    } cases[] = {
        {R"({"request":{"email":"a","email":"b","password":"p","server_url":"s"}})",
         "duplicate field `email`"},
        {R"({"request":{"email":"a","password":"p","server_url":"s","password":"q"}})",
         "duplicate field `password`"},
        {R"({"request":{"email":{"x":1},"email":"b"}})", "invalid type: object, expected a string"},
        {R"({"request":{"password":[1],"email":"a","email":"b"}})",
         "invalid type: array, expected a string"},
        {R"({"request":{"n":1,"n":{"m":2},"email":"a","password":"p","server_url":"s"}})", nullptr},
        {R"({"request":{"email":"a","password":"p","server_url":"s","o":{"k":1,"k":2}}})", nullptr},
        {R"({"request":{"email":"a","email":"b"},"request":)" + fine + "}", nullptr},
        {R"({"request":)" + fine + R"(,"request":{"email":"a","email":"b"}})",
         "duplicate field `email`"},
        {R"({"other":{"a":1,"a":2},"request":)" + fine + "}", nullptr},
        {R"({"request":{"email":"a","email":"b"},"request":["a","p","s"]})", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        auto call = parse_bridge_message(R"({"cmd":"login","args":)" + c.args + "}");
        ASSERT_TRUE(call.ok());
        auto read =
            commands::login_request_argument(call->args, &call->repeated, "request", "login");
        if (!c.error) {
            EXPECT_TRUE(read.ok()) << read.error().message();
            continue;
        }
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error().message(),
                  std::string("invalid args `request` for command `login`: ") + c.error);
    }
    auto repeated_args = parse_bridge_message(
        R"({"cmd":"login","args":{"request":{"email":"a","email":"b"}},"args":{"request":)" + fine +
        "}}");
    ASSERT_TRUE(repeated_args.ok());
    EXPECT_TRUE(repeated_args->repeated.empty());
}

// The repeat reaches the command the way the window routes the call.
TEST(Bridge, ASignInWithARepeatedFieldIsAnsweredWithTheDuplicateFieldError) {
    auto call = parse_bridge_message(
        R"({"cmd":"login","args":{"request":{"email":"a","password":"p","email":"b",)"
        R"("server_url":"http://127.0.0.1:9"}}})");
    ASSERT_TRUE(call.ok());
    const auto authority = permissions::build_command_authority();
    ASSERT_TRUE(authority.ok());
    auto answer = std::make_shared<std::promise<Result<utils::json::OrderedJson>>>();
    auto answered = answer->get_future();
    commands::route_invocation(
        *authority,
        commands::Invocation{std::move(call->cmd), std::move(call->args), "main", true,
                             std::move(call->repeated)},
        commands::CommandContext{std::make_shared<storage::SharedAppState>(),
                                 utils::runtime::executor()},
        [answer](Result<utils::json::OrderedJson> r) { answer->set_value(std::move(r)); });
    ASSERT_EQ(answered.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(bridge_answer_text(answered.get()),
              R"({"ok":false,"error":"invalid args `request` for command `login`: )"
              R"(duplicate field `email`"})");
}

TEST(Bridge, AnswersAreOneJsonTextKeepingKeyOrder) {
    utils::json::OrderedJson value;
    value["zeta"] = 1;
    value["alpha"] = nullptr;
    EXPECT_EQ(bridge_answer_text(value), R"({"ok":true,"value":{"zeta":1,"alpha":null}})");
    EXPECT_EQ(bridge_answer_text(utils::json::OrderedJson()), R"({"ok":true,"value":null})");
    EXPECT_EQ(bridge_answer_text(Error("Not authenticated. Please login first.")),
              R"({"ok":false,"error":"Not authenticated. Please login first."})");
}

TEST(Bridge, OnlyOurOwnPageIsOurOrigin) {
    struct Case {
        const char* uri;
        bool own;
    } cases[] = {{"pelorin://localhost/index.html", true},
                 {"pelorin://localhost/", true},
                 {"pelorin://localhost.evil/index.html", false},
                 {"pelorin://localhost:8080/index.html", false},
                 {"https://localhost/index.html", false},
                 {"about:blank", false},
                 {"", false}};
    for (const auto& c : cases) EXPECT_EQ(is_own_origin(c.uri), c.own) << c.uri;
}

}  // namespace
}  // namespace pelorin_agent::shell
