#include "commands/job_check.hpp"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <chrono>
#include <optional>
#include <string>

#include "api/answer_limits.hpp"
#include "api/http.hpp"
#include "screenshots/screen_capture.hpp"
#include "storage/database.hpp"
#include "support/command_call.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/session.hpp"
#include "support/sql.hpp"
#include "support/temp_home.hpp"
#include "utils/base64.hpp"

namespace pelorin_agent::commands {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::answer_text;
using testing::call_command;
using testing::closed_port_url;
using testing::FakeBackend;
using testing::RecordedRequest;
using utils::clock::UtcTime;

// 2025-03-04T09:00:01.234Z
const UtcTime kPollTime{std::chrono::seconds{1741078801} + 234ms};
constexpr const char* kChecked = R"({"ok":true,"value":"Jobs checked"})";
constexpr std::string_view kPrefix = "data:image/jpeg;base64,";

// The data URL of the generated image.
std::string expected_image() {
    auto jpeg = screenshots::screen_capture::create_placeholder_jpeg(800, 600);
    return std::string(kPrefix) + utils::base64::encode(jpeg.value());
}

std::string event_body(const std::string& id, const std::string& image, const char* time) {
    return R"({"events":[{"data":{"auto":false,"jobId":")" + id + R"(","job_id":")" + id +
           R"(","screenshot":")" + image + R"(","screenshot_data":")" + image +
           R"("},"timestamp":")" + time + R"(","type":"screenshot_taken"}]})";
}

class JobCheck : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(storage::database::init());
        state_ = testing::publish_session(backend_.url(), "tok-1");
        backend_.on("POST", "/api/ingest/events", Answer{200});
        api::http::set_default_deadline_for_testing(300ms);
    }
    void TearDown() override { api::http::set_default_deadline_for_testing(30s); }

    std::vector<RecordedRequest> posts() const {
        std::vector<RecordedRequest> out;
        for (auto& r : backend_.requests())
            if (r.method == "POST") out.push_back(r);
        return out;
    }

    testing::TempHome home_;
    FakeBackend backend_;
    storage::AppStateHandle state_;
};

TEST(TakeScreenshot, TheGeneratedImageAsADataUrl) {
    testing::LogCapture capture;
    const auto answer = call_command("take_screenshot", nullptr);
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    const std::string url = answer->get<std::string>();
    EXPECT_EQ(url, expected_image());
    ASSERT_TRUE(url.starts_with(kPrefix));
    const auto jpeg = utils::base64::decode(url.substr(kPrefix.size()));
    ASSERT_TRUE(jpeg.ok());
    tjhandle decoder = tjInitDecompress();
    int width = 0, height = 0, subsampling = 0, colours = 0;
    ASSERT_EQ(tjDecompressHeader3(decoder, reinterpret_cast<const unsigned char*>(jpeg->data()),
                                  jpeg->size(), &width, &height, &subsampling, &colours),
              0);
    tjDestroy(decoder);
    EXPECT_EQ(width, 800);
    EXPECT_EQ(height, 600);
    EXPECT_TRUE(capture.records().empty());
}

// Only exact "screenshot" jobs with a text id are answered, in the list's order, each with a
// fresh time; the backend's answer to an event changes nothing.
TEST_F(JobCheck, AnswersScreenshotJobsInOrder) {
    testing::FakeClock clock(kPollTime);
    backend_.on("GET", "/api/ingest/jobs",
                Answer{200, R"({"cursor":"c1","jobs":[{"type":"diagnostics","id":"d1"},)"
                            R"({"type":"Screenshot","id":"s0"},{"type":"screenshot","id":7},)"
                            R"({"type":"screenshot"},{"id":"x","type":"screenshot"},)"
                            R"("screenshot",{"type":"screenshot","id":"j2","extra":1}]})"});
    int posted = 0;
    backend_.on("POST", "/api/ingest/events", [&](const RecordedRequest&) {
        clock.advance(5ms);
        return ++posted == 1 ? Answer{401, "no"} : Answer{.hang = true};
    });
    state_->state.server_url = backend_.url() + "/";
    testing::LogCapture capture;
    EXPECT_EQ(answer_text(call_command("check_pending_jobs", state_)), kChecked);

    const auto requests = backend_.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/api/ingest/jobs");
    EXPECT_EQ(requests[0].body, "");
    const std::string image = expected_image();
    EXPECT_EQ(requests[1].body, event_body("x", image, "2025-03-04T09:00:01.234Z"));
    EXPECT_EQ(requests[2].body, event_body("j2", image, "2025-03-04T09:00:01.239Z"));
    for (const auto& r : requests) {
        EXPECT_NE(r.raw_head.find("\r\nAuthorization: Bearer tok-1\r\n"), std::string::npos);
        if (r.method == "POST") {
            EXPECT_EQ(r.target, "/api/ingest/events");
            EXPECT_NE(r.raw_head.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
        }
    }
    EXPECT_TRUE(capture.records().empty());
    EXPECT_EQ(testing::query_rows("SELECT COUNT(*) FROM event_queue")[0], "0");
}

TEST_F(JobCheck, JobListOutcomes) {
    const struct Case {
        const char* name;
        std::optional<Answer> answer;  // none: nobody listens at the address
        std::string want;
        std::string logged;  // the whole line, or its start when it ends in the client's text
    } cases[] = {
        {"no jobs", Answer{200, R"({"jobs":[]})"}, kChecked, ""},
        {"empty body", Answer{200}, kChecked, ""},
        {"not JSON", Answer{200, "<html>"}, kChecked, ""},
        {"no job list", Answer{200, R"({"jobs":{"type":"screenshot","id":"a"}})"}, kChecked, ""},
        // A body the client could not read is nothing to do either, without a line.
        {"answer over the jobs' limit",
         Answer{200, R"({"jobs":[)" + std::string(api::answer_limits::kJobs, ' ') + "]}"}, kChecked,
         ""},
        {"body cut short",
         Answer{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"jobs\":[{\"type\":"},
         kChecked, ""},
        {"refused with 500", Answer{500, "boom"}, R"({"ok":false,"error":"Failed to check jobs"})",
         "[ERROR] Failed to check jobs: 500 Internal Server Error"},
        {"refused with 404", Answer{404}, R"({"ok":false,"error":"Failed to check jobs"})",
         "[ERROR] Failed to check jobs: 404 Not Found"},
        {"unreachable", std::nullopt, R"({"ok":false,"error":"Network error checking jobs"})",
         "[ERROR] Error checking jobs: "},
        {"backend that never answers", Answer{.hang = true},
         R"({"ok":false,"error":"Network error checking jobs"})", "[ERROR] Error checking jobs: "},
    };
    const std::string address = backend_.url();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.answer) backend_.on("GET", "/api/ingest/jobs", *c.answer);
        state_->state.server_url = c.answer ? address : closed_port_url();
        testing::LogCapture capture;
        EXPECT_EQ(answer_text(call_command("check_pending_jobs", state_)), c.want);
        capture.expect_one_record(c.logged);
    }
    EXPECT_TRUE(posts().empty());
}

TEST_F(JobCheck, SignedOutSendsNothing) {
    backend_.on("GET", "/api/ingest/jobs", Answer{200, R"({"jobs":[]})"});
    for (auto change : {+[](storage::AppState& s) { s.server_url.reset(); },
                        +[](storage::AppState& s) { s.device_token.reset(); }}) {
        const storage::AppState saved = state_->state;
        change(state_->state);
        EXPECT_EQ(answer_text(call_command("check_pending_jobs", state_)),
                  R"({"ok":false,"error":"Not authenticated"})");
        state_->state = saved;
    }
    EXPECT_TRUE(backend_.requests().empty());
}

}  // namespace
}  // namespace pelorin_agent::commands
