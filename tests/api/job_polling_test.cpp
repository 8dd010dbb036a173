#include "api/job_polling.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>

#include "commands/clock_in_out.hpp"
#include "sampling/sampling.hpp"
#include "storage/database.hpp"
#include "storage/offline_queue.hpp"
#include "storage/work_session.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/pump.hpp"
#include "support/run_task.hpp"
#include "support/session.hpp"
#include "support/sql.hpp"
#include "support/temp_home.hpp"
#include "utils/time_text.hpp"

namespace pelorin_agent::api::job_polling {
namespace {

namespace asio = boost::asio;
using testing::Answer;
using testing::FakeBackend;
using testing::run_task;
using utils::json::Json;
using namespace std::chrono_literals;

using Cursor = std::optional<std::string>;

// Signed in and clocked in on a fresh database, the services marked running.
class JobPolling : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(storage::database::init());
        ASSERT_TRUE(storage::work_session::start_session());
        sampling::mark_services_running();
    }

    std::vector<std::string> targets() const {
        std::vector<std::string> out;
        for (const auto& r : backend_.requests()) out.push_back(r.method + " " + r.target);
        return out;
    }
    std::vector<storage::offline_queue::QueuedEvent> events() const {
        auto rows = storage::offline_queue::get_pending_events();
        EXPECT_TRUE(rows.ok());
        return rows.ok() ? *rows : std::vector<storage::offline_queue::QueuedEvent>{};
    }
    void serve_upload(int put_status = 200) {
        backend_.on("POST", "/api/uploads/request",
                    Answer{200, R"({"presignedUrl":")" + backend_.url() +
                                    R"(/bucket/s.jpg?sig=1","storageKey":"shots/s.jpg"})"});
        backend_.on("PUT", "/bucket/s.jpg", Answer{put_status, ""});
    }

    testing::TempHome home_;
    FakeBackend backend_;
    storage::AppStateHandle state_ = testing::publish_session(backend_.url(), "tok");
};

TEST(JobsPath, CursorIsThePercentEncodedSinceValue) {
    EXPECT_EQ(jobs_path(std::nullopt), "/api/ingest/jobs");
    EXPECT_EQ(jobs_path("c1"), "/api/ingest/jobs?since=c1");
    EXPECT_EQ(jobs_path(""), "/api/ingest/jobs?since=");
    EXPECT_EQ(jobs_path("a b&c#d=e+f/%~-._"),
              "/api/ingest/jobs?since=a%20b%26c%23d%3De%2Bf%2F%25~-._");
    EXPECT_EQ(jobs_path("\xC3\xA9\n"), "/api/ingest/jobs?since=%C3%A9%0A");
}

TEST_F(JobPolling, CursorIsSentBackAndKeptWhenAnAnswerHasNone) {
    backend_.on_sequence("GET", "/api/ingest/jobs",
                         {Answer{200, R"({"jobs":[],"cursor":"c1"})"},
                          Answer{200, R"({"jobs":[]})"}, Answer{200, R"({"cursor":5})"},
                          Answer{200, R"({"cursor":"2025 a&b#c"})"}, Answer{200, "{}"}});
    Cursor cursor;
    for (int i = 0; i < 5; ++i) {
        auto next = run_task(poll_jobs(cursor));
        ASSERT_TRUE(next.ok()) << next.error().message();
        cursor = *next;
    }
    EXPECT_EQ(cursor, "2025 a&b#c");
    EXPECT_EQ(targets(), (std::vector<std::string>{
                             "GET /api/ingest/jobs", "GET /api/ingest/jobs?since=c1",
                             "GET /api/ingest/jobs?since=c1", "GET /api/ingest/jobs?since=c1",
                             "GET /api/ingest/jobs?since=2025%20a%26b%23c"}));
    EXPECT_EQ(backend_.requests().at(0).body, "");
}

TEST_F(JobPolling, FailedPollsAreErrors) {
    const std::vector<std::pair<Answer, std::string>> cases = {
        {Answer{500, R"({"cursor":"c2"})"}, "Job polling failed: 500 Internal Server Error"},
        {Answer{599, "{}"}, "Job polling failed: 599 <unknown status code>"},
        {Answer{304, ""}, "Job polling failed: 304 Not Modified"},
        {Answer{200, "not json"}, ""},
    };
    for (const auto& [answer, message] : cases) {
        backend_.on("GET", "/api/ingest/jobs", answer);
        const auto next = run_task(poll_jobs("c1"));
        ASSERT_FALSE(next.ok()) << answer.status;
        if (!message.empty()) {
            EXPECT_EQ(next.error().message(), message);
        }
    }
    EXPECT_EQ(backend_.requests().back().target, "/api/ingest/jobs?since=c1");
}

TEST_F(JobPolling, JobsThatAreNotAnArrayAreNoJobsButTheCursorIsTaken) {
    testing::LogCapture capture;
    for (const char* body :
         {R"({"jobs":{"type":"screenshot","id":"j"},"cursor":"c2"})",
          R"({"jobs":null,"cursor":"c2"})", R"({"jobs":"screenshot","cursor":"c2"})"}) {
        backend_.on("GET", "/api/ingest/jobs", Answer{200, body});
        const auto next = run_task(poll_jobs("c1"));
        ASSERT_TRUE(next.ok());
        EXPECT_EQ(*next, "c2") << body;
    }
    backend_.on("GET", "/api/ingest/jobs", Answer{200, "[1]"});
    EXPECT_EQ(*run_task(poll_jobs("c1")), "c1");
    EXPECT_EQ(backend_.requests().size(), 4u);  // polls only
    EXPECT_TRUE(capture.records().empty());
}

// Failed and unknown jobs are logged one by one; none stops the others or fails the poll.
TEST_F(JobPolling, EachJobIsHandledOnItsOwn) {
    testing::LogCapture capture;
    backend_.on("GET", "/api/ingest/jobs",
                Answer{200, R"({"cursor":"c9","jobs":[{"type":5},"screenshot",)"
                            R"({"type":"Screenshot","id":"a"},{"type":"diagnostics","id":"d"},)"
                            R"({"type":"screenshot"},{"type":"screenshot","id":7},)"
                            R"({"type":"bad\u001b[2Jtype"},{"id":"x"}]})"});
    const auto next = run_task(poll_jobs(std::nullopt));
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(*next, "c9");
    EXPECT_EQ(capture.records(),
              (std::vector<std::string>{"[ERROR] Failed to process job: Job missing type",
                                        "[ERROR] Failed to process job: Job missing type",
                                        "[WARN] Unknown job type: Screenshot",
                                        "[ERROR] Failed to process job: Job missing id",
                                        "[ERROR] Failed to process job: Job missing id",
                                        "[WARN] Unknown job type: bad\\u{1b}[2Jtype",
                                        "[ERROR] Failed to process job: Job missing type"}));
    EXPECT_EQ(backend_.requests().size(), 1u);  // no upload was asked for
    EXPECT_TRUE(events().empty());
}

TEST_F(JobPolling, ScreenshotJobQueuesOneCompletionEvent) {
    const auto now = utils::clock::UtcTime{std::chrono::seconds{1741079702}} + 125ms;
    testing::FakeClock clock(now);
    testing::LogCapture capture;
    serve_upload();
    backend_.on("GET", "/api/ingest/jobs",
                Answer{200, R"({"jobs":[{"type":"screenshot","id":"job-1","x":1}]})"});
    ASSERT_TRUE(run_task(poll_jobs(std::nullopt)).ok());
    EXPECT_TRUE(capture.records().empty());
    EXPECT_EQ(targets(),
              (std::vector<std::string>{"GET /api/ingest/jobs", "POST /api/uploads/request",
                                        "PUT /bucket/s.jpg?sig=1"}));
    const auto rows = events();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].event_type, "screenshot_completion");
    EXPECT_EQ(rows[0].event_data, (Json{{"job_id", "job-1"},
                                        {"storage_key", "shots/s.jpg"},
                                        {"timestamp", "2025-03-04T09:15:02.125+00:00"},
                                        {"type", "SCREENSHOT_TAKEN"}}));
}

TEST_F(JobPolling, FailedUploadQueuesNothing) {
    testing::LogCapture capture;
    const Json job = {{"type", "screenshot"}, {"id", "job-2"}};
    serve_upload(500);
    const auto put_failed = run_task(process_screenshot_job(job));
    ASSERT_FALSE(put_failed.ok());
    EXPECT_EQ(put_failed.error().message(),
              "Failed to upload screenshot: 500 Internal Server Error");

    backend_.on("POST", "/api/uploads/request", Answer{403, "{}"});
    backend_.on("GET", "/api/ingest/jobs", Answer{200, R"({"jobs":[)" + job.dump() + "]}"});
    ASSERT_TRUE(run_task(poll_jobs(std::nullopt)).ok());
    EXPECT_EQ(capture.records(),
              std::vector<std::string>{
                  "[ERROR] Failed to process job: Failed to request upload URL: 403 Forbidden"});
    EXPECT_TRUE(events().empty());
}

// A backend over https that hands out a plain http address on this machine: nothing goes there,
// the job fails on its usual road (logged, no completion event) and the poll goes on.
TEST(JobPollingOverHttps, PlainHttpUploadAddressIsRefused) {
    testing::TempHome home;
    ASSERT_TRUE(storage::database::init());
    ASSERT_TRUE(storage::work_session::start_session());
    sampling::mark_services_running();
    FakeBackend backend({.tls = true});
    FakeBackend local_service;
    ::setenv("SSL_CERT_FILE", backend.ca_file().c_str(), 1);
    auto state = testing::publish_session(backend.url(), "tok");
    testing::LogCapture capture;
    backend.on("GET", "/api/ingest/jobs",
               Answer{200, R"({"jobs":[{"type":"screenshot","id":"job-3"}],"cursor":"c9"})"});
    backend.on("POST", "/api/uploads/request",
               Answer{200, R"({"presignedUrl":")" + local_service.url() +
                               R"(/admin?delete=all","storageKey":"shots/s.jpg"})"});
    const auto next = run_task(poll_jobs(std::nullopt));
    ::unsetenv("SSL_CERT_FILE");
    ASSERT_TRUE(next.ok()) << next.error().message();
    EXPECT_EQ(*next, "c9");
    EXPECT_EQ(capture.records(),
              std::vector<std::string>{"[ERROR] Failed to process job: Invalid upload URL: plain "
                                       "http only to the loopback host of a plain http backend"});
    EXPECT_EQ(backend.requests().size(), 2u);
    EXPECT_TRUE(local_service.requests().empty());
    auto rows = storage::offline_queue::get_pending_events();
    ASSERT_TRUE(rows.ok());
    EXPECT_TRUE(rows->empty());
}

// The lines of the one drop of a job pass.
std::vector<std::string> drop_lines(const testing::LogCapture& capture) {
    std::vector<std::string> out;
    for (const auto& r : capture.records())
        if (r.find("jobs of this poll answer") != std::string::npos) out.push_back(r);
    return out;
}

// Holds the requests that wait on it until it opens. It opens when it goes, so no server thread
// waits on a test that ended early.
class Gate {
  public:
    Gate() = default;
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;
    ~Gate() { open(); }
    void open() {
        std::call_once(once_, [this] { promise_.set_value(); });
    }
    // What a server thread waits on; it outlives the gate.
    std::shared_future<void> opening() const { return opening_; }

  private:
    std::promise<void> promise_;
    std::shared_future<void> opening_ = promise_.get_future().share();
    std::once_flag once_;
};

struct PassEnd {
    const char* name;
    std::function<void(const storage::AppStateHandle&)> act;
};

void PrintTo(const PassEnd& end, std::ostream* out) {
    *out << end.name;
}

// What ends a job pass while one of its uploads is under way: that upload and its completion
// finish, and nothing of the rest of the answer is uploaded or queued; its cursor is taken.
class JobPassEnds : public JobPolling, public ::testing::WithParamInterface<PassEnd> {};

TEST_P(JobPassEnds, WhileAnUploadIsUnderWayDropsTheRestOfTheAnswer) {
    constexpr int kJobs = 50;
    constexpr int kUnderWay = 3;
    FakeBackend upload_host;  // a third party's, as in life
    std::future<Result<Cursor>> polling;
    Gate gate;  // opens before `polling` waits for the poll's end
    upload_host.on("PUT", "/shot",
                   [opening = gate.opening(),
                    puts = std::make_shared<std::atomic<int>>(0)](const testing::RecordedRequest&) {
                       if (++*puts == kUnderWay) (void)opening.wait_for(30s);
                       return Answer{200, ""};
                   });
    backend_.on("POST", "/api/uploads/request",
                Answer{200, R"({"presignedUrl":")" + upload_host.url() +
                                R"(/shot","storageKey":"shots/s.jpg"})"});
    backend_.on("POST", "/api/ingest/events", Answer{200, "{}"});
    Json jobs = Json::array();
    for (int i = 0; i < kJobs; ++i)
        jobs.push_back({{"type", "screenshot"}, {"id", "job-" + std::to_string(i)}});
    backend_.on("GET", "/api/ingest/jobs",
                Answer{200, Json{{"jobs", jobs}, {"cursor", "c-next"}}.dump()});
    testing::LogCapture capture;

    polling = std::async(std::launch::async, [] { return run_task(poll_jobs("c1")); });
    ASSERT_TRUE(upload_host.wait_for_requests(kUnderWay, 30s));
    GetParam().act(state_);
    gate.open();
    ASSERT_EQ(polling.wait_for(30s), std::future_status::ready);
    const auto next = polling.get();

    ASSERT_TRUE(next.ok()) << next.error().message();
    EXPECT_EQ(*next, "c-next");
    EXPECT_EQ(upload_host.requests().size(), size_t(kUnderWay));
    size_t tickets = 0;
    for (const auto& r : backend_.requests()) tickets += r.target == "/api/uploads/request";
    EXPECT_EQ(tickets, size_t(kUnderWay));
    EXPECT_EQ(testing::query_rows("SELECT json_extract(event_data, '$.job_id') FROM event_queue "
                                  "WHERE event_type = 'screenshot_completion' ORDER BY id"),
              (std::vector<std::string>{"job-0", "job-1", "job-2"}));
    EXPECT_EQ(drop_lines(capture),
              std::vector<std::string>{"[INFO] Services should no longer run: dropping the "
                                       "remaining 47 of 50 jobs of this poll answer"});
    EXPECT_THAT(capture.records(),
                ::testing::Not(::testing::Contains(::testing::HasSubstr("Failed to process job"))));
}

INSTANTIATE_TEST_SUITE_P(
    Ends, JobPassEnds,
    ::testing::Values(
        PassEnd{"ClockOut",
                [](const storage::AppStateHandle& state) {
                    const Status out = run_task(commands::clock_out(state));
                    ASSERT_TRUE(out.ok()) << out.error().message();
                    ASSERT_FALSE(sampling::is_services_running());
                }},
        PassEnd{"Stop",
                [](const storage::AppStateHandle&) { sampling::stop_all_background_services(); }},
        PassEnd{"Pause",
                [](const storage::AppStateHandle&) { sampling::pause_all_background_services(); }}),
    [](const auto& info) { return std::string(info.param.name); });

// Services stopped while the poll itself was on its way: none of its jobs is handled.
TEST_F(JobPolling, StopWhileThePollIsAnsweredDropsTheWholeAnswer) {
    testing::LogCapture capture;
    serve_upload();
    backend_.on("GET", "/api/ingest/jobs", [](const testing::RecordedRequest&) {
        sampling::stop_all_background_services();
        return Answer{200, R"({"jobs":[{"type":"screenshot","id":"a"},{"type":"diagnostics"},)"
                           R"({"type":"other"}],"cursor":"c2"})"};
    });
    const auto next = run_task(poll_jobs("c1"));
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(*next, "c2");
    EXPECT_EQ(targets(), std::vector<std::string>{"GET /api/ingest/jobs?since=c1"});
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(capture.records(),
              std::vector<std::string>{"[INFO] Services should no longer run: dropping the "
                                       "remaining 3 of 3 jobs of this poll answer"});
}

// Answers the reader refuses (a number beyond the range, nesting far past the limit) are failed
// polls like any other: logged, the pause, and the loop polls on.
TEST_F(JobPolling, UnreadableAnswersLeaveTheLoopPolling) {
    ::unsetenv("PELORIN_DEV_SHORT_INTERVALS");
    asio::io_context io;
    testing::FakeClock clock(utils::clock::UtcTime{});
    testing::LogCapture capture;
    backend_.on_sequence("GET", "/api/ingest/jobs",
                         {Answer{200, R"({"jobs":[],"n":1e400})"},
                          Answer{200, std::string(60'000, '[') + std::string(60'000, ']')}});
    backend_.on("GET", "/api/ingest/jobs", Answer{200, R"({"jobs":[]})"});
    // The loop asleep on the clock again (a failure's pause or the next tick): nothing more can
    // come until the clock moves.
    const auto asleep = [&] {
        return testing::pump_until(io, [&] { return clock.sleeping() == 1; });
    };
    ASSERT_TRUE(sampling::claim_loop(sampling::Loop::JobPolling));
    asio::co_spawn(io, start_job_polling(), asio::detached);
    ASSERT_TRUE(asleep());
    EXPECT_EQ(backend_.requests().size(), 1u);
    clock.advance(10s);  // the pause after the first failure
    ASSERT_TRUE(asleep());
    EXPECT_EQ(backend_.requests().size(), 2u);
    clock.advance(10s);  // the pause after the second, then the overdue ticks
    ASSERT_TRUE(asleep());
    EXPECT_EQ(backend_.requests().size(), 4u);
    EXPECT_TRUE(sampling::is_loop_alive(sampling::Loop::JobPolling));
    EXPECT_EQ(capture.records(),
              (std::vector<std::string>{
                  "[ERROR] Failed to poll jobs: invalid JSON at byte 20: number out of range",
                  "[ERROR] Failed to poll jobs: invalid JSON: nested deeper than 128 levels"}));
    sampling::stop_all_background_services();
    clock.advance(10s);
    EXPECT_TRUE(testing::pump_until(
        io, [] { return !sampling::is_loop_alive(sampling::Loop::JobPolling); }));
    EXPECT_EQ(backend_.requests().size(), 4u);
}

// The loop on a fake clock, against the real fake backend: the first poll fails and pauses
// the loop 10 s in either mode; the overdue ticks then come at once.
class JobPollingLoop : public JobPolling, public ::testing::WithParamInterface<bool> {};

TEST_P(JobPollingLoop, PausesAfterAFailedPollAndEndsAfterAStop) {
    const bool short_intervals = GetParam();
    if (short_intervals)
        ::setenv("PELORIN_DEV_SHORT_INTERVALS", "", 1);
    else
        ::unsetenv("PELORIN_DEV_SHORT_INTERVALS");
    // Polls seen by 0 s, 9 s, 10 s, 15 s and 20 s.
    const std::vector<size_t> expected =
        short_intervals ? std::vector<size_t>{1, 1, 4, 5, 6} : std::vector<size_t>{1, 1, 3, 3, 4};

    asio::io_context io;
    testing::FakeClock clock(utils::clock::UtcTime{});
    testing::LogCapture capture;
    backend_.on_sequence("GET", "/api/ingest/jobs",
                         {Answer{500, "down"}, Answer{200, R"({"jobs":[],"cursor":"c1"})"}});
    backend_.on("GET", "/api/ingest/jobs", Answer{200, R"({"jobs":[]})"});

    // Runs the loop until it sleeps on the clock again (a failure's pause or the next tick):
    // nothing more can come until the clock moves. A step that wakes no one finds it asleep.
    const auto asleep = [&] {
        return testing::pump_until(io, [&] { return clock.sleeping() == 1; });
    };

    ASSERT_TRUE(sampling::claim_loop(sampling::Loop::JobPolling));
    bool ended = false;
    asio::co_spawn(
        io,
        [&]() -> utils::async::Task<void> {
            co_await start_job_polling();
            ended = true;
        },
        asio::detached);
    ASSERT_TRUE(asleep());
    EXPECT_EQ(backend_.requests().size(), expected[0]);
    EXPECT_EQ(capture.records(),
              std::vector<std::string>{
                  "[ERROR] Failed to poll jobs: Job polling failed: 500 Internal Server Error"});
    const std::vector<std::chrono::seconds> steps = {9s, 1s, 5s, 5s};
    for (size_t i = 0; i < steps.size(); ++i) {
        clock.advance(steps[i]);
        ASSERT_TRUE(asleep()) << "step " << i;
        EXPECT_EQ(backend_.requests().size(), expected[i + 1]) << "step " << i;
    }
    const auto seen = targets();
    EXPECT_EQ(seen[1], "GET /api/ingest/jobs");  // the failed poll left no cursor
    for (size_t i = 2; i < seen.size(); ++i) EXPECT_EQ(seen[i], "GET /api/ingest/jobs?since=c1");

    sampling::stop_all_background_services();
    clock.advance(10s);
    EXPECT_TRUE(testing::pump_until(io, [&] { return ended; }));
    EXPECT_FALSE(sampling::is_loop_alive(sampling::Loop::JobPolling));
    EXPECT_EQ(backend_.requests().size(), expected.back());
    EXPECT_EQ(clock.sleeping(), 0u);
    ::unsetenv("PELORIN_DEV_SHORT_INTERVALS");
}

INSTANTIATE_TEST_SUITE_P(Modes, JobPollingLoop, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Short" : "Normal"; });

}  // namespace
}  // namespace pelorin_agent::api::job_polling
