// A signed-in, clocked-in user on a fresh database with the services running, a fake backend
// and fake desktop tools, and a fake clock that drives the service loops on the test's thread.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "sampling/sampling.hpp"
#include "storage/database.hpp"
#include "storage/work_session.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_desktop.hpp"
#include "support/session.hpp"
#include "support/sql.hpp"
#include "support/temp_home.hpp"
#include "utils/json.hpp"

namespace pelorin_agent::testing {

// 2025-03-04 09:15:02.125431 UTC
inline const utils::clock::UtcTime kServiceStart{std::chrono::seconds{1741079702} +
                                                 std::chrono::microseconds{125431}};

struct SentEvent {
    std::string type;
    utils::json::Json data;
    bool operator==(const SentEvent&) const = default;
};

inline void PrintTo(const SentEvent& e, std::ostream* os) {
    *os << e.type << " " << e.data.dump();
}

class ServiceHarness : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(storage::database::init());
        backend_.on("POST", "/api/ingest/events", Answer{200, "{}"});
        publish_session(backend_.url(), "token-1");
        ASSERT_TRUE(storage::work_session::start_session());
        sampling::mark_services_running();
    }

    // Starts a service task on the test's io_context and runs it to its first wait.
    void start(utils::async::Task<void> service) {
        boost::asio::co_spawn(
            io_,
            [this, task = std::move(service)]() mutable -> utils::async::Task<void> {
                co_await std::move(task);
                ended_ = true;
            },
            boost::asio::detached);
        settle();
    }

    // Runs the task until it waits on the fake clock again or has ended; a request in flight
    // is answered on the backend's own thread meanwhile.
    void settle() {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!ended_ && std::chrono::steady_clock::now() < limit) {
            io_.poll();
            if (clock_.sleeping() > 0) return;
            io_.run_for(std::chrono::milliseconds(2));
        }
        ASSERT_TRUE(ended_ || clock_.sleeping() > 0) << "the task never came back to its timer";
    }

    template <class Duration>
    void step(Duration d) {
        clock_.advance(d);
        settle();
    }

    // The events the backend received, in order.
    std::vector<SentEvent> events() const {
        std::vector<SentEvent> out;
        for (const auto& r : backend_.requests()) {
            if (r.path() != "/api/ingest/events") continue;
            const auto body = utils::json::Json::parse(r.body);
            for (const auto& e : body.at("events")) out.push_back({e.at("type"), e.at("data")});
        }
        return out;
    }

    TempHome home_;
    FakeBackend backend_;
    FakeDesktop desktop_;
    boost::asio::io_context io_;
    FakeClock clock_{kServiceStart};
    bool ended_ = false;
};

}  // namespace pelorin_agent::testing
