#include "commands/dispatcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>

#include "permissions/permissions.hpp"
#include "utils/runtime.hpp"

namespace pelorin_agent::commands {
namespace {

using namespace std::chrono_literals;
using utils::async::Task;

Json parse(const char* text) {
    return Json::parse(text);
}

// Collects the answers of one call and counts them.
struct Answers {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Result<OrderedJson>> got;
    int replies_held = 0;

    Reply reply() {
        {
            std::lock_guard lock(m);
            ++replies_held;
        }
        // Goes with the reply's last copy, after which nobody can answer.
        std::shared_ptr<void> held(nullptr, [this](void*) {
            std::lock_guard lock(m);
            --replies_held;
            cv.notify_all();
        });
        return [this, held = std::move(held)](Result<OrderedJson> r) {
            std::lock_guard lock(m);
            got.push_back(std::move(r));
            cv.notify_all();
        };
    }
    // Waits for `n` answers and for every reply to be let go, so that no more can come.
    bool wait_for(std::size_t n) {
        std::unique_lock lock(m);
        if (!cv.wait_for(lock, 30s, [&] { return got.size() >= n && replies_held == 0; }))
            return false;
        return got.size() == n;
    }
};

CommandContext context() {
    return {std::make_shared<storage::SharedAppState>(), utils::runtime::executor()};
}

// The authority the application context resolves.
const permissions::CommandAuthority& authority() {
    static const permissions::CommandAuthority built = *permissions::build_command_authority();
    return built;
}

TEST(LoginRequestReader, ObjectsArraysAndOtherValues) {
    const struct {
        const char* json;
        const char* error;  // nullptr: reads as {"a@b.c", "pw", "https://s"}
    } cases[] = {
        {R"({"email":"a@b.c","password":"pw","server_url":"https://s"})", nullptr},
        {R"({"server_url":"https://s","email":"a@b.c","password":"pw","extra":[1]})", nullptr},
        {R"(["a@b.c","pw","https://s"])", nullptr},
        {R"({"email":"a@b.c","password":"pw"})", "missing field `server_url`"},
        {R"({})", "missing field `email`"},
        {R"({"Email":"a@b.c","password":"pw","server_url":"https://s"})", "missing field `email`"},
        {R"({"email":"a@b.c","password":12345,"server_url":"https://s"})",
         "invalid type: number, expected a string"},
        {R"({"email":null,"password":"pw","server_url":"https://s"})",
         "invalid type: null, expected a string"},
        {R"(["a@b.c","pw"])", "invalid length 2, expected struct LoginRequest with 3 elements"},
        {R"([])", "invalid length 0, expected struct LoginRequest with 3 elements"},
        {R"(["a@b.c",true,"https://s"])", "invalid type: boolean, expected a string"},
        {R"(["a@b.c","pw","https://s","x"])", "invalid length 4, expected fewer elements in array"},
        {"null", "invalid type: null, expected struct LoginRequest"},
        {"42", "invalid type: number, expected struct LoginRequest"},
        {R"("secret-password")", "invalid type: string, expected struct LoginRequest"},
        {"false", "invalid type: boolean, expected struct LoginRequest"},
    };
    for (const auto& c : cases) {
        auto read = read_login_request(parse(c.json));
        if (!c.error) {
            ASSERT_TRUE(read.ok()) << c.json << ": " << read.error().message();
            EXPECT_EQ(*read, (LoginRequest{"a@b.c", "pw", "https://s"})) << c.json;
        } else {
            ASSERT_FALSE(read.ok()) << c.json;
            EXPECT_EQ(read.error().message(), c.error) << c.json;
        }
    }
    // Empty texts are taken as they are; the ordered reader agrees.
    EXPECT_EQ(*read_login_request(OrderedJson::parse(R"(["","",""])")), (LoginRequest{}));
}

TEST(LoginRequestReader, MembersInTheirOrderWithARepeatedKey) {
    using Members = std::vector<std::pair<std::string, Json>>;
    auto dup = read_login_request_members(
        Members{{"email", "a"}, {"password", "p"}, {"email", "b"}, {"server_url", "s"}});
    ASSERT_FALSE(dup.ok());
    EXPECT_EQ(dup.error().message(), "duplicate field `email`");
    // The first fault in member order is the one reported.
    auto first = read_login_request_members(Members{{"server_url", 1}, {"email", nullptr}});
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error().message(), "invalid type: number, expected a string");
    auto skipped = read_login_request_members(
        Members{{"x", 1}, {"x", 2}, {"email", "a"}, {"password", "p"}, {"server_url", "s"}});
    EXPECT_TRUE(skipped.ok());
}

TEST(CommandArguments, MissingNullWrongTypeNameTheKeyAndCommand) {
    const struct {
        const char* args;
        const char* error;  // nullptr: reads "1.2"
    } cases[] = {
        {R"({"version":"1.2","other":3})", nullptr},
        {R"({})", "invalid args `version` for command `accept_consent`: missing required key"},
        {"null", "invalid args `version` for command `accept_consent`: missing required key"},
        {"[\"1.2\"]", "invalid args `version` for command `accept_consent`: missing required key"},
        {R"({"Version":"1.2"})",
         "invalid args `version` for command `accept_consent`: missing required key"},
        {R"({"version":null})",
         "invalid args `version` for command `accept_consent`: "
         "invalid type: null, expected a string"},
        {R"({"version":1})",
         "invalid args `version` for command `accept_consent`: "
         "invalid type: number, expected a string"},
    };
    for (const auto& c : cases) {
        auto value = text_argument(parse(c.args), "version", "accept_consent");
        if (!c.error) {
            ASSERT_TRUE(value.ok()) << c.args;
            EXPECT_EQ(*value, "1.2");
        } else {
            ASSERT_FALSE(value.ok()) << c.args;
            EXPECT_EQ(value.error().message(), c.error) << c.args;
        }
    }
    auto login = login_request_argument(parse(R"({"request":{"email":"a","password":"p"}})"),
                                        nullptr, "request", "login");
    ASSERT_FALSE(login.ok());
    EXPECT_EQ(login.error().message(),
              "invalid args `request` for command `login`: missing field `server_url`");
    auto secret =
        login_request_argument(parse(R"({"request":"hunter2"})"), nullptr, "request", "login");
    ASSERT_FALSE(secret.ok());
    EXPECT_EQ(secret.error().message().find("hunter2"), std::string::npos);
}

TEST(Dispatcher, NamesMatchExactlyAndUnknownOnesAreNotAnswered) {
    register_command_for_testing("test_echo",
                                 [](Json args, CommandContext) -> Task<Result<OrderedJson>> {
                                     co_return OrderedJson(args);
                                 });
    for (const char* name : {"Test_echo", "test_echo ", " test_echo", "test_ech", "test_echo\n",
                             "plugin:test_echo", ""}) {
        Answers answers;
        EXPECT_FALSE(dispatch_command(name, Json::object(), context(), answers.reply())) << name;
        EXPECT_TRUE(answers.wait_for(0)) << name;
    }
    EXPECT_TRUE(has_command("get_current_app"));

    Answers answers;
    EXPECT_TRUE(
        dispatch_command("test_echo", parse(R"({"b":1,"a":2})"), context(), answers.reply()));
    ASSERT_TRUE(answers.wait_for(1));
    ASSERT_TRUE(answers.got[0].ok());
    EXPECT_EQ(*answers.got[0], OrderedJson::parse(R"({"a":2,"b":1})"));
}

TEST(Dispatcher, AThrowingCommandAnswersOnceWithTheInternalErrorText) {
    register_command_for_testing("test_throws_at_once",
                                 [](Json, CommandContext) -> Task<Result<OrderedJson>> {
                                     throw std::runtime_error("boom");
                                     co_return nullptr;
                                 });
    register_command_for_testing("test_throws_later",
                                 [](Json, CommandContext) -> Task<Result<OrderedJson>> {
                                     co_await utils::async::sleep_for(10ms);
                                     throw std::logic_error("later");
                                 });
    // A handler that throws before it even makes its task.
    register_command_for_testing("test_throws_outside",
                                 [](Json, CommandContext) -> Task<Result<OrderedJson>> {
                                     throw std::runtime_error("outside");
                                 });
    const std::pair<const char*, const char*> cases[] = {
        {"test_throws_at_once", "Internal error: boom"},
        {"test_throws_later", "Internal error: later"},
        {"test_throws_outside", "Internal error: outside"},
    };
    for (const auto& [name, text] : cases) {
        Answers answers;
        ASSERT_TRUE(dispatch_command(name, Json::object(), context(), answers.reply()));
        ASSERT_TRUE(answers.wait_for(1)) << name;
        ASSERT_FALSE(answers.got[0].ok()) << name;
        EXPECT_EQ(answers.got[0].error().message(), text);
    }
}

TEST(Dispatcher, CommandsRunAtTheSameTimeAndAnswerNullOrTheirError) {
    // Each call waits until the other one has started: they only finish if they overlap.
    std::atomic<int> started{0};
    register_command_for_testing(
        "test_meet", [&started](Json args, CommandContext) -> Task<Result<OrderedJson>> {
            ++started;
            for (int i = 0; i < 500 && started.load() < 2; ++i)
                co_await utils::async::sleep_for(10ms);
            if (started.load() < 2) co_return Error("alone");
            if (args.contains("fail")) co_return Error("Clock in failed: nope");
            co_return nullptr;
        });
    Answers answers;
    ASSERT_TRUE(dispatch_command("test_meet", Json::object(), context(), answers.reply()));
    ASSERT_TRUE(dispatch_command("test_meet", parse(R"({"fail":1})"), context(), answers.reply()));
    ASSERT_TRUE(answers.wait_for(2));
    int nulls = 0, errors = 0;
    for (const auto& a : answers.got) {
        if (a.ok()) {
            EXPECT_TRUE(a->is_null());
            ++nulls;
        } else {
            EXPECT_EQ(a.error().message(), "Clock in failed: nope");
            ++errors;
        }
    }
    EXPECT_EQ(nulls, 1);
    EXPECT_EQ(errors, 1);
}

TEST(Dispatcher, CommandsReceiveTheSharedState) {
    auto ctx = context();
    register_command_for_testing("test_state",
                                 [](Json, CommandContext c) -> Task<Result<OrderedJson>> {
                                     auto guard = co_await c.state->mutex.lock();
                                     co_return OrderedJson(c.state->state.email.value_or("none"));
                                 });
    ctx.state->state.email = "a@b.c";
    Answers answers;
    ASSERT_TRUE(dispatch_command("test_state", Json::object(), ctx, answers.reply()));
    ASSERT_TRUE(answers.wait_for(1));
    EXPECT_EQ(*answers.got[0], "a@b.c");
}

TEST(Routing, ModuleCommandsGoThroughTheTableOthersToTheDispatcher) {
    register_command_for_testing(
        "test_null", [](Json, CommandContext) -> Task<Result<OrderedJson>> { co_return nullptr; });
    const struct {
        const char* name;
        const char* window;
        bool local;
        const char* error;  // nullptr: answers null
    } cases[] = {
        {"plugin:os|hostname", "main", true, "Command plugin:os|hostname not allowed by ACL"},
        {"plugin:window|close", "main", true, "Command plugin:window|close not allowed by ACL"},
        {"plugin:os|platform", "other", true, "Command plugin:os|platform not allowed by ACL"},
        {"plugin:os|platform", "main", false, "Command plugin:os|platform not allowed by ACL"},
        {"plugin:os|platform", "main", true, "Command plugin:os|platform not found"},
        {"plugin:fs|scope-app-index", "main", true, "Command plugin:fs|scope-app-index not found"},
        {"nope", "main", true, "Command nope not found"},
        {"Test_null", "main", true, "Command Test_null not found"},
        {"test_null", "main", true, nullptr},
    };
    for (const auto& c : cases) {
        Answers answers;
        route_invocation(authority(), {c.name, Json::object(), c.window, c.local}, context(),
                         answers.reply());
        ASSERT_TRUE(answers.wait_for(1)) << c.name;
        if (!c.error) {
            ASSERT_TRUE(answers.got[0].ok()) << c.name;
            EXPECT_TRUE(answers.got[0]->is_null());
        } else {
            ASSERT_FALSE(answers.got[0].ok()) << c.name;
            EXPECT_EQ(answers.got[0].error().message(), c.error);
        }
    }
}

// Only the authority given decides, whatever the compiled-in capability admits.
TEST(Routing, ModuleCommandsConsultTheAuthorityGiven) {
    permissions::CommandAuthority own;
    own.table.allowed["plugin:x|y"] = {
        permissions::CommandEntry{permissions::Origin::Local, {"main"}, {}, std::nullopt}};
    const struct {
        const char* name;
        const char* error;
    } cases[] = {
        {"plugin:x|y", "Command plugin:x|y not found"},
        {"plugin:os|platform", "Command plugin:os|platform not allowed by ACL"},
    };
    for (const auto& c : cases) {
        Answers answers;
        route_invocation(own, {c.name, Json::object(), "main", true}, context(), answers.reply());
        ASSERT_TRUE(answers.wait_for(1)) << c.name;
        ASSERT_FALSE(answers.got[0].ok()) << c.name;
        EXPECT_EQ(answers.got[0].error().message(), c.error);
    }
}

TEST(Routing, CurrentAppIgnoresArgumentsAndAnswersAnAppOrNull) {
    Answers answers;
    route_invocation(authority(),
                     {"get_current_app", parse(R"({"a":1,"request":null})"), "main", true},
                     context(), answers.reply());
    ASSERT_TRUE(answers.wait_for(1));
    ASSERT_TRUE(answers.got[0].ok());
    const auto& value = *answers.got[0];
    if (!value.is_null()) {
        ASSERT_TRUE(value.is_object());
        EXPECT_EQ(value.at("window_title"), "Active Window");
    }
}

}  // namespace
}  // namespace pelorin_agent::commands
