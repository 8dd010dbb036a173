// Commands called through the dispatcher on the test's own io_context, on a fresh database, with
// a fake backend and a fake clock that the test moves. Every test also checks that the device
// token shows in no log line and no answer.
#pragma once

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "commands/dispatcher.hpp"
#include "storage/database.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

namespace pelorin_agent::testing {

// 2025-03-04 09:15:02.125431 UTC
inline const utils::clock::UtcTime kCommandStart{std::chrono::seconds{1741079702} +
                                                 std::chrono::microseconds{125431}};

// The token of the session that the tests hold.
inline constexpr const char* kSecretToken = "tok-5ecret-7c1f";

class CommandHarness : public ::testing::Test {
  protected:
    void TearDown() override {
        for (const auto& line : log_.lines())
            EXPECT_EQ(line.find(kSecretToken), std::string::npos) << line;
        for (const auto& a : answers_) {
            const std::string text = a.ok() ? utils::json::to_compact(*a) : a.error().message();
            EXPECT_EQ(text.find(kSecretToken), std::string::npos) << text;
        }
    }

    // Starts a command through the dispatcher; it runs on the test's io_context.
    void call(const std::string& name, commands::Json args = commands::Json::object()) {
        answers_.clear();
        const bool handled = commands::dispatch_command(
            name, std::move(args), {state_, io_.get_executor()},
            [this](Result<commands::OrderedJson> r) { answers_.push_back(std::move(r)); });
        ASSERT_TRUE(handled) << name;
    }

    bool answered() const { return !answers_.empty(); }

    // Runs the io_context until `done` holds (bounded by a ceiling only a fault reaches);
    // requests go to the backend's own thread meanwhile. The fake clock does not move.
    template <class Done>
    bool pump_until(Done done) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done() && std::chrono::steady_clock::now() < limit) {
            if (io_.stopped()) io_.restart();
            io_.run_for(std::chrono::milliseconds(2));
        }
        return done();
    }

    // Runs the io_context for about a tenth of a second, for things that must not happen.
    void pump_briefly() {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        while (std::chrono::steady_clock::now() < limit) {
            if (io_.stopped()) io_.restart();
            io_.run_for(std::chrono::milliseconds(2));
        }
    }

    // Runs the command to its answer, moving the fake clock whenever something sleeps on it.
    Result<commands::OrderedJson> finish() {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!answered() && std::chrono::steady_clock::now() < limit) {
            if (io_.stopped()) io_.restart();
            io_.run_for(std::chrono::milliseconds(2));
            if (!answered() && clock_.sleeping() > 0) clock_.advance(std::chrono::milliseconds(50));
        }
        // One answer and no more.
        if (answers_.size() != 1) return Error(fmt::format("{} answers", answers_.size()));
        return answers_.front();
    }

    // The compact answer line as the page would get it: the value, or "error: " and the text.
    std::string run(const std::string& name, commands::Json args = commands::Json::object()) {
        call(name, std::move(args));
        auto answer = finish();
        return answer.ok() ? utils::json::to_compact(*answer)
                           : "error: " + answer.error().message();
    }

    // Log records ("[LEVEL] message") that begin with `prefix`.
    std::vector<std::string> records_starting(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& r : log_.records())
            if (r.starts_with(prefix)) out.push_back(r);
        return out;
    }

    TempHome home_;
    FakeBackend backend_;
    LogCapture log_;
    storage::AppStateHandle state_ = std::make_shared<storage::SharedAppState>();
    boost::asio::io_context io_;
    FakeClock clock_{kCommandStart};
    std::vector<Result<commands::OrderedJson>> answers_;
};

}  // namespace pelorin_agent::testing
