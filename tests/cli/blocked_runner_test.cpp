// While a command of the runner waits on the database that another connection holds, the
// runner's service loops go on: a call that blocks its thread holds up no other task.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "support/cli_runner.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_desktop.hpp"
#include "support/keychain.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace pelorin_agent {
namespace {

using namespace std::chrono_literals;
using testing::Answer;

class BlockedRunner : public testing::KeychainTest {
  protected:
    void SetUp() override {
        KeychainTest::SetUp();
        if (IsSkipped()) return;
        ::setenv("PELORIN_DEV_SHORT_INTERVALS", "", 1);  // a focus pass each second
        desktop_.add_tool("scutil", "printf 'Ada Mac\\n'\n");
        desktop_.add_tool("sw_vers", "printf '14.2.1\\n'\n");
        desktop_.set_front_app("Editor", "org.example.Editor");
        backend_.on("POST", "/api/auth/employee-login", Answer{200, R"({"employee":{"id":"e1"}})"});
        backend_.on("POST", "/api/devices/employee-register",
                    Answer{200, R"({"device":{"id":"dev-1","token":"token-1"}})"});
        testing::serve_the_services(backend_);
    }
    void TearDown() override {
        ::unsetenv("PELORIN_DEV_SHORT_INTERVALS");
        KeychainTest::TearDown();
    }

    size_t events_received() const {
        size_t n = 0;
        for (const auto& r : backend_.requests()) n += r.path() == "/api/ingest/events";
        return n;
    }

    testing::TempHome home_;
    testing::FakeDesktop desktop_;
    testing::FakeBackend backend_;
};

TEST_F(BlockedRunner, LoopsGoOnWhileACommandWaitsOnTheDatabase) {
    testing::Runner runner;
    ASSERT_TRUE(runner.started());
    ASSERT_TRUE(runner
                    .call(R"({"cmd":"login","args":{"request":{"email":"ada@example.com",)"
                          R"("password":"pw","server_url":")" +
                          backend_.url() + R"("}}})")
                    .starts_with(R"({"ok":true)"));
    ASSERT_TRUE(runner.call(R"({"cmd":"clock_in"})").starts_with(R"({"ok":true)"));
    ASSERT_EQ(runner.call(R"({"cmd":"start_background_services"})"), R"({"ok":true,"value":null})");
    ASSERT_TRUE(testing::wait_until([&] { return events_received() >= 2; }));

    // Another connection takes the write lock until two focus events have come (the first may
    // have been on its way before the command), well inside the database's 5 s busy time-out
    // with a pass each second: readers go on, a writer waits.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(home_.db_path().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    const size_t before = events_received();
    runner.send(R"({"cmd":"accept_consent","args":{"version":"1.0"}})");
    const bool sent_on = testing::wait_until([&] { return events_received() >= before + 2; });
    const std::string early = runner.next_answer(1ms);
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_TRUE(sent_on) << "no focus event reached the backend while the command waited";
    EXPECT_EQ(early, "") << "the command did not wait for the database";
    EXPECT_EQ(runner.next_answer(), R"({"ok":true,"value":null})") << "the command's answer";

    runner.close_stdin();
    EXPECT_EQ(runner.wait_for_exit(), 0);
}

}  // namespace
}  // namespace pelorin_agent
