#include "storage/storage.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>
#include <string>
#include <vector>

#include "build_settings.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"

namespace pelorin_agent::storage {
namespace {

using pelorin_agent::testing::LogCapture;
using pelorin_agent::testing::run_task;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Under CTest every test has a process of its own, so the cell starts empty; run by hand in one
// process, the tests that need it empty skip once another test has published a state.
#define REQUIRE_UNPUBLISHED()                                                      \
    do {                                                                           \
        if (GLOBAL_APP_STATE.get())                                                \
            GTEST_SKIP() << "needs a process in which no state was published yet"; \
    } while (0)

// co_spawn needs a default-constructible result, which Result<T> is not.
Result<std::string> run_device_token() {
    auto wrapped = []() -> utils::async::Task<std::optional<Result<std::string>>> {
        Result<std::string> token = co_await get_device_token();
        co_return token;
    };
    return *run_task(wrapped());
}

// The published state, reset to its start values.
AppStateHandle published_state() {
    AppStateHandle handle = GLOBAL_APP_STATE.get();
    if (!handle) {
        handle = std::make_shared<SharedAppState>();
        set_global_app_state(handle);
    }
    handle->state = AppState{};
    return handle;
}

TEST(GlobalAppState, BeforePublishingNothingIsAuthenticatedAndDefaultsServe) {
    REQUIRE_UNPUBLISHED();
    LogCapture log;

    Result<AppStateHandle> handle = get_global_app_state();
    ASSERT_FALSE(handle.ok());
    EXPECT_EQ(handle.error().message(), "Global app state not initialized");

    Result<std::string> token = run_device_token();
    ASSERT_FALSE(token.ok());
    EXPECT_EQ(token.error().message(), "Global app state not available");
    EXPECT_THAT(log.records(), IsEmpty());

    EXPECT_EQ(run_task(get_server_url()), config::kDefaultBackendUrl);
    EXPECT_THAT(log.records(),
                ElementsAre("[WARN] Global app state not available, using default server URL"));
}

TEST(GlobalAppState, SyncBeforePublishingWarnsSucceedsAndChangesNothing) {
    REQUIRE_UNPUBLISHED();
    auto shared = std::make_shared<SharedAppState>();
    LogCapture log;

    Status status =
        run_task(sync_device_token_to_global("tok", "dev-1", "a@b.c", "https://h", "emp-1"));
    EXPECT_TRUE(status.ok());
    EXPECT_THAT(log.records(), ElementsAre("[WARN] Global app state not initialized yet, skipping "
                                           "device token sync: Global app state not initialized"));

    set_global_app_state(shared);
    EXPECT_FALSE(shared->state.device_token.has_value());
    EXPECT_FALSE(shared->state.server_url.has_value());
    EXPECT_FALSE(run_device_token().ok());
}

TEST(GlobalAppState, PublishedHandleIsTheSameObject) {
    AppStateHandle shared = published_state();
    Result<AppStateHandle> got = get_global_app_state();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->get(), shared.get());
}

TEST(GlobalAppState, SyncReplacesTheFiveTextsAndLeavesPausedAlone) {
    AppStateHandle shared = published_state();
    shared->state.device_token = "old";
    shared->state.employee_id = "old-emp";
    shared->state.is_paused = true;
    LogCapture log;

    Status first = run_task(
        sync_device_token_to_global("tok-1", "dev-1", "a@b.c", "https://h.example/", "emp-1"));
    ASSERT_TRUE(first.ok());
    const AppState& s = shared->state;
    EXPECT_EQ(s.device_token, "tok-1");
    EXPECT_EQ(s.device_id, "dev-1");
    EXPECT_EQ(s.email, "a@b.c");
    EXPECT_EQ(s.server_url, "https://h.example/");
    EXPECT_EQ(s.employee_id, "emp-1");
    EXPECT_TRUE(s.is_paused);

    Status second = run_task(
        sync_device_token_to_global("tok-2", "dev-2", "x@y.z", "https://other", std::nullopt));
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(s.device_token, "tok-2");
    EXPECT_EQ(s.server_url, "https://other");
    EXPECT_EQ(s.employee_id, std::nullopt);
    EXPECT_THAT(log.records(), IsEmpty());

    Result<std::string> token = run_device_token();
    ASSERT_TRUE(token.ok());
    EXPECT_EQ(*token, "tok-2");
}

TEST(GlobalAppState, DeviceTokenAbsentOrEmptyIsNotAuthenticated) {
    struct Case {
        std::optional<std::string> held;
        std::string error;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "No device token found - user not authenticated"},
        {"", "Device token is empty - user not authenticated"},
    };
    AppStateHandle shared = published_state();
    LogCapture log;
    for (const Case& c : cases) {
        shared->state.device_token = c.held;
        Result<std::string> token = run_device_token();
        ASSERT_FALSE(token.ok()) << c.error;
        EXPECT_EQ(token.error().message(), c.error);
    }
    EXPECT_THAT(log.records(), IsEmpty());
}

TEST(GlobalAppState, ServerUrlIsServedUnchangedOrDefaultWhenAbsent) {
    struct Case {
        std::optional<std::string> held;
        std::string expected;
        std::vector<std::string> log;
    };
    const std::vector<Case> cases = {
        {std::nullopt,
         config::kDefaultBackendUrl,
         {"[WARN] No server URL found in app state, using default"}},
        {"", "", {}},
        {"https://h.example/", "https://h.example/", {}},
    };
    AppStateHandle shared = published_state();
    for (const Case& c : cases) {
        shared->state.server_url = c.held;
        LogCapture log;
        EXPECT_EQ(run_task(get_server_url()), c.expected);
        EXPECT_EQ(log.records(), c.log) << c.expected;
    }
}

// The readers wait for the lock: a task holding it keeps them from copying a half-written state.
TEST(GlobalAppState, ReadersWaitForTheLock) {
    AppStateHandle shared = published_state();
    shared->state.device_token = "before";
    auto guard = shared->mutex.try_lock();
    ASSERT_TRUE(guard.owns_lock());

    boost::asio::io_context context;
    std::optional<std::string> seen;
    auto reader = [&]() -> utils::async::Task<void> {
        Result<std::string> token = co_await get_device_token();
        seen = token.ok() ? *token : token.error().message();
    };
    boost::asio::co_spawn(context, reader(), boost::asio::detached);
    context.poll();
    EXPECT_FALSE(seen.has_value());

    shared->state.device_token = "after";
    guard.release();
    context.run();
    EXPECT_EQ(seen, "after");
}

TEST(GlobalAppStateDeathTest, SecondPublishStopsTheProcessWithoutFieldValues) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto state = std::make_shared<SharedAppState>();
            state->state.device_token = "tok-SECRET";
            set_global_app_state(state);
            set_global_app_state(state);
        },
        AllOf(HasSubstr("Failed to set global app state"), Not(HasSubstr("tok-SECRET"))));
}

}  // namespace
}  // namespace pelorin_agent::storage
