// Every reader of JSON from outside (backend bodies, queue rows, the keychain record, the page's
// and the runner's messages) meets the same malformed texts and refuses each through its error
// path, with the parser's message and nothing of the input.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/app_rules.hpp"
#include "api/http.hpp"
#include "api/job_polling.hpp"
#include "api/uploads.hpp"
#include "commands/dispatcher.hpp"
#include "commands/requests.hpp"
#include "shell/bridge.hpp"
#include "storage/database.hpp"
#include "storage/offline_queue.hpp"
#include "storage/secure_store.hpp"
#include "support/bad_json.hpp"
#include "support/cpu_time.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"
#include "support/session.hpp"
#include "support/sql.hpp"
#include "support/temp_home.hpp"
#include "utils/json.hpp"

namespace pelorin_agent {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using utils::json::Json;

// What a reader made of a text: its error message, or "" when it took the text.
template <class T>
std::string outcome(const Result<T>& r) {
    return r ? std::string() : r.error().message();
}

struct Reader {
    std::string name;
    std::function<std::string(const std::string& text)> read;
    // A parse error comes back as this prefix and the parser's message ...
    std::string prefix = "";
    // ... or, when set, always as this text.
    std::optional<std::string> refusal = std::nullopt;
    // Cases where the reader's own checks answer first (by the case's label).
    std::map<std::string, std::string> own = {};

    std::string expected(const testing::BadJson& c) const {
        if (const auto it = own.find(c.label); it != own.end()) return it->second;
        if (c.error.empty()) return "";
        return refusal ? *refusal : prefix + c.error;
    }
};

class OutsideJson : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(storage::database::init()); }

    // Three queued rows, the middle one holding `text`: "" when all three come out, "set aside"
    // when the middle one is set aside with its warning and the other two still come out.
    std::string read_queued(const std::string& table, const std::string& column,
                            const std::string& text, const std::string& warning) {
        testing::query_rows("DELETE FROM " + table + "; DELETE FROM sqlite_sequence");
        for (int n = 1; n <= 3; ++n) {
            clock_.advance(1s);
            const Json data = {{"n", n}};
            EXPECT_TRUE(table == "heartbeat_queue"
                            ? storage::offline_queue::queue_heartbeat(data)
                            : storage::offline_queue::queue_event("app_focus", data));
        }
        testing::query_rows("UPDATE " + table + " SET " + column + " = '" + text +
                            "' WHERE id = 2");
        testing::LogCapture logs;
        std::vector<int64_t> ids;
        if (table == "heartbeat_queue") {
            auto rows = storage::offline_queue::get_pending_heartbeats();
            if (!rows) return "fetch failed: " + rows.error().message();
            for (const auto& r : *rows) ids.push_back(r.id);
        } else {
            auto rows = storage::offline_queue::get_pending_events();
            if (!rows) return "fetch failed: " + rows.error().message();
            for (const auto& r : *rows) ids.push_back(r.id);
        }
        if (ids == std::vector<int64_t>{1, 2, 3} && logs.records().empty()) return "";
        EXPECT_EQ(ids, (std::vector<int64_t>{1, 3}));
        EXPECT_EQ(logs.records(),
                  std::vector<std::string>{"[WARN] Setting aside unreadable queued " + warning});
        return "set aside";
    }

    testing::TempHome home_;
    testing::FakeClock clock_{utils::clock::UtcTime{std::chrono::seconds{1741079702}}};
    testing::FakeBackend backend_;
    storage::AppStateHandle state_ = testing::publish_session(backend_.url(), "tok");
};

TEST_F(OutsideJson, EveryReaderRefusesTheSameTextsThroughItsErrorPath) {
    const std::string too_long = "error reading response body: response body too large (" +
                                 backend_.url().substr(std::string("http://").size()) + ")";
    const std::string too_long_call = "message longer than 65536 bytes";
    const std::vector<Reader> readers = {
        {"parse", [](const std::string& t) { return outcome(utils::json::parse(t)); }},
        {"parse_ordered",
         [](const std::string& t) { return outcome(utils::json::parse_ordered(t)); }},
        {"HTTP body",
         [](const std::string& t) {
             return outcome(
                 testing::run_task(api::http::Response::ready(200, {}, t).json(t.size())));
         }},
        {"rules answer",
         [&](const std::string& t) {
             backend_.on("GET", "/api/app-rules", Answer{200, t});
             return outcome(testing::run_task(api::app_rules::sync_app_rules()));
         },
         "error decoding app rules: ",
         std::nullopt,
         {{"128 arrays", "error decoding app rules: rule 0: expected 8 elements, got 1"}}},
        {"job poll",
         [&](const std::string& t) {
             backend_.on("GET", "/api/ingest/jobs", Answer{200, t});
             return outcome(testing::run_task(api::job_polling::poll_jobs(std::nullopt)));
         }},
        {"upload request",
         [&](const std::string& t) {
             backend_.on("POST", "/api/uploads/request", Answer{200, t});
             return outcome(testing::run_task(api::uploads::upload_screenshot("AAAA")));
         },
         "",
         std::nullopt,
         // An upload ticket is a short record: the deepest texts are longer than it may be.
         {{"128 arrays", "No presigned URL in response"},
          {"100 000 deep", too_long},
          {"100 000 deep, never closed", too_long}}},
        {"queued heartbeat",
         [&](const std::string& t) {
             return read_queued("heartbeat_queue", "heartbeat_data", t,
                                "heartbeat 2: Invalid column type Text at index: 1, name: "
                                "heartbeat_data");
         },
         "", "set aside"},
        {"queued event",
         [&](const std::string& t) {
             return read_queued("event_queue", "event_data", t,
                                "event 2: Invalid column type Text at index: 2, name: event_data");
         },
         "", "set aside"},
        {"keychain record",
         [](const std::string& t) { return outcome(storage::secure_store::parse_session_data(t)); },
         "",
         std::nullopt,
         // The record reader refuses what cannot be a record as soon as it sees it.
         {{"400-digit integer", "invalid type: expected struct SessionData"},
          {"129 arrays", "invalid type: expected struct SessionData"},
          {"128 arrays", "invalid type: expected struct SessionData"},
          {"100 000 deep", "invalid type: expected struct SessionData"},
          {"100 000 deep, never closed", "invalid type: expected struct SessionData"},
          {"trailing garbage", "missing field `device_token`"}}},
        // A call's message is a short text: the deepest texts are longer than it may be.
        {"bridge message",
         [](const std::string& t) { return outcome(shell::parse_bridge_message(t)); },
         "",
         std::nullopt,
         {{"128 arrays", "Invalid bridge message: expected an object"},
          {"100 000 deep", too_long_call},
          {"100 000 deep, never closed", too_long_call}}},
        {"runner request",
         [](const std::string& t) { return outcome(commands::read_runner_request(t).call); },
         "Invalid request: ",
         std::nullopt,
         {{"128 arrays", "Invalid request: \"cmd\" must be a text"},
          {"100 000 deep", "Invalid request: " + too_long_call},
          {"100 000 deep, never closed", "Invalid request: " + too_long_call}}},
    };

    for (const auto& reader : readers) {
        for (const auto& c : testing::bad_json_cases()) {
            SCOPED_TRACE(reader.name + ", " + c.label);
            std::string got;
            ASSERT_NO_THROW(got = reader.read(c.text));
            EXPECT_EQ(got, reader.expected(c));
            EXPECT_EQ(got.find("secret"), std::string::npos);
        }
    }
}

// The arguments of a call are read alike for the page and for the runner: an object, or none.
TEST(CallArguments, PageAndRunnerTakeAnObjectOrNothing) {
    struct Case {
        const char* args;   // nullptr: no "args" member
        const char* error;  // nullptr: taken
    } cases[] = {
        {nullptr, nullptr},
        {"null", nullptr},
        {R"({"a":1})", nullptr},
        {"[1]", "arguments must be an object"},
        {R"("x")", "arguments must be an object"},
        {"5", "arguments must be an object"},
        {"false", "arguments must be an object"},
    };
    for (const auto& c : cases) {
        const std::string message = std::string(R"({"cmd":"get_app_info")") +
                                    (c.args ? std::string(R"(,"args":)") + c.args : "") + "}";
        SCOPED_TRACE(message);
        auto page = shell::parse_bridge_message(message);
        auto runner = commands::read_runner_request(message);
        if (!c.error) {
            ASSERT_TRUE(page.ok());
            ASSERT_TRUE(runner.call.ok());
            EXPECT_TRUE(page->args.is_object());
            EXPECT_EQ(page->args, runner.call->args);
            EXPECT_EQ(runner.call->cmd, "get_app_info");
        } else {
            ASSERT_FALSE(page.ok());
            ASSERT_FALSE(runner.call.ok());
            EXPECT_EQ(page.error().message(), std::string("Invalid bridge message: ") + c.error);
            EXPECT_EQ(runner.call.error().message(), std::string("Invalid request: ") + c.error);
        }
    }
}

// A call's message of the longest length is read in time linear in its length, whatever it is
// made of: many small objects (nlohmann's callback parser looks through the whole enclosing array
// at the end of each one), many argument objects, a record argument that repeats a key
// throughout, an id of many keys kept in the order sent. Judged by processor time and by how it
// grows: four times the text takes about four times as long to read when the reading is linear,
// sixteen times when it is quadratic.
TEST(CallArguments, AMessageOfTheLongestLengthIsReadInLinearTime) {
    struct Shape {
        const char* name;
        std::string head;
        std::function<std::string(std::size_t)> member;  // the i-th
        std::string tail;
    } shapes[] = {
        {"small objects", R"({"cmd":"login","args":{"list":[)",
         [](std::size_t) { return std::string("{}"); }, "]}}"},
        {"argument objects", R"({"cmd":"login","args":{)",
         [](std::size_t i) { return R"("a)" + std::to_string(i) + R"(":{})"; }, "}}"},
        {"a repeated key", R"({"cmd":"login","args":{"request":{"password":"p","server_url":"s",)",
         [](std::size_t) { return std::string(R"("email":{})"); }, "}}}"},
        {"an id of many keys", R"({"cmd":"login","id":{)",
         [](std::size_t i) { return R"("k)" + std::to_string(i) + R"(":[])"; }, "}}"},
    };
    const auto message = [](const Shape& shape, std::size_t bytes) {
        std::string text = shape.head + shape.member(0);
        for (std::size_t i = 1;; ++i) {
            std::string next = ",";
            next += shape.member(i);
            if (text.size() + next.size() + shape.tail.size() > bytes) break;
            text += next;
        }
        return text + shape.tail;
    };
    // The least of a few readings, so that time lost to others sharing the core (its caches)
    // cannot make the growth look steeper than it is.
    const auto time_to_read = [](const std::string& text) {
        auto least = std::chrono::nanoseconds::max();
        for (int i = 0; i < 3; ++i) {
            const auto start = testing::thread_cpu_time();
            auto page = shell::parse_bridge_message(text);
            auto runner = commands::read_runner_request(text);
            least = std::min(least, testing::thread_cpu_time() - start);
            EXPECT_TRUE(page.ok() && runner.call.ok());
        }
        return least;
    };
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.name);
        const std::string whole = message(shape, commands::kMaxCallMessageBytes);
        ASSERT_GT(whole.size(), commands::kMaxCallMessageBytes - 16);
        const std::string quarter = message(shape, whole.size() / 4);
        auto least_quarter = time_to_read(quarter);
        auto least_whole = time_to_read(whole);
        // A machine busy with other tests slows one reading more than another: read again
        // before judging a growth that looks steep.
        for (int i = 0; i < 3 && least_whole >= 8 * least_quarter; ++i) {
            least_quarter = std::min(least_quarter, time_to_read(quarter));
            least_whole = std::min(least_whole, time_to_read(whole));
        }
        std::cout << "call message of " << shape.name << ": 16 KiB read in "
                  << std::chrono::duration<double>(least_quarter).count() << " s, 64 KiB in "
                  << std::chrono::duration<double>(least_whole).count() << " s\n";
        EXPECT_LT(least_whole, 8 * least_quarter);
        EXPECT_LT(least_whole, std::chrono::seconds(2));
    }
}

}  // namespace
}  // namespace pelorin_agent
