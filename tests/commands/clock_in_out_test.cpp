#include "commands/clock_in_out.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "api/http.hpp"
#include "command_harness.hpp"
#include "commands/queued_clock_out.hpp"
#include "sampling/clock_out_retry.hpp"
#include "sampling/drain.hpp"
#include "sampling/sampling.hpp"
#include "storage/app_usage.hpp"
#include "storage/offline_queue.hpp"
#include "storage/work_session.hpp"
#include "support/keychain.hpp"
#include "support/run_task.hpp"
#include "support/session.hpp"
#include "support/sql.hpp"
#include "utils/time_text.hpp"

namespace pelorin_agent::commands {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::closed_port_url;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::kSecretToken;
using testing::query_rows;
using testing::RecordedRequest;
using testing::run_task;
using ::testing::SizeIs;
using ::testing::StartsWith;

// A body whose head says more bytes than ever come: it cannot be read.
Answer unreadable_body(int status) {
    Answer answer;
    answer.raw = "HTTP/1.1 " + std::to_string(status) +
                 " Whatever\r\nContent-Length: 100\r\nContent-Type: text/plain\r\n\r\nabc";
    return answer;
}

// The body with its time stamps checked and replaced: "<ms>" for the envelope's
// "%Y-%m-%dT%H:%M:%S.mmmZ", "<rfc3339>" for a UTC time with "+00:00" and 0, 3, 6 or 9 digits.
std::string masked(const std::string& body) {
    static const std::regex ms(R"re("timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z")re");
    static const std::regex rfc(
        R"re("\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00")re");
    std::string out = std::regex_replace(body, ms, R"("timestamp":"<ms>")");
    return std::regex_replace(out, rfc, R"("<rfc3339>")");
}

// The day's end as it goes out of the queue: with the time of the click (the clock-out's pause
// of half a second after the harness's start), not of the attempt.
const std::string kQueuedClockOut =
    R"({"events":[{"data":{"source":"desktop_agent"},"from":"send_event_to_backend",)"
    R"("timestamp":"2025-03-04T09:15:02.625Z","type":"clock_out"}]})";

const std::string kClockedOut =
    R"({"is_active":false,"started_at":null,"current_app":"Pelorin Agent",)"
    R"("idle_time_seconds":0,"is_paused":false})";

// A backend that holds the day open: it has not had its end.
const Answer kOpenDay{200,
                      R"({"sessions":[{"clockIn":"2025-03-04T08:00:00.000Z","clockOut":null}]})"};

// The event types of the requests, in the order they came.
std::vector<std::string> event_types(const std::vector<RecordedRequest>& requests) {
    static const std::regex type(R"re("type":"([a-z_]+)")re");
    std::vector<std::string> out;
    for (const auto& r : requests) {
        std::smatch m;
        if (std::regex_search(r.body, m, type)) out.push_back(m[1]);
    }
    return out;
}

const std::string kClockOutBody =
    R"({"events":[{"data":{"source":"desktop_agent"},"timestamp":"<ms>","type":"clock_out"}]})";

std::string queued_body(int n) {
    return R"({"events":[{"data":{"n":)" + std::to_string(n) +
           R"(},"from":"send_event_to_backend","timestamp":"<ms>","type":"idle_start"}]})";
}

class ClockCommands : public testing::CommandHarness {
    // Sign-outs here delete the keychain's entries, which the tests that run a signed-in
    // program beside these keep there.
    testing::KeychainLock keychain_lock_;

  protected:
    void SetUp() override {
        ASSERT_TRUE(storage::database::init());
        backend_.on("POST", "/api/ingest/events", Answer{200, "{}"});
    }
    void TearDown() override {
        api::http::set_default_deadline_for_testing(30s);
        CommandHarness::TearDown();
    }

    // The session that the commands and the shared senders both see.
    void sign_in(std::optional<std::string> server_url,
                 std::optional<std::string> token = kSecretToken) {
        state_ = testing::publish_session(std::move(server_url), std::move(token));
    }
    // Signed in, clocked in, the services running and an application in front.
    void working_day(const std::string& suffix = "") {
        sign_in(backend_.url() + suffix);
        ASSERT_TRUE(storage::work_session::start_session());
        sampling::mark_services_running();
        open_app_session();
    }
    static void open_app_session() {
        ASSERT_TRUE(run_task(storage::app_usage::start_app_session(
            "Safari", "com.apple.Safari", "Active Window",
            utils::productivity::ProductivityCategory::NEUTRAL, false)));
    }
    // Pending "idle_start" events {"n":from}..{"n":to-1}, a millisecond apart.
    void queue_events(int from, int to) {
        for (int n = from; n < to; ++n) {
            ASSERT_TRUE(storage::offline_queue::queue_event("idle_start", Json{{"n", n}}));
            clock_.advance(1ms);
        }
    }
    // Requests to the events address; the services' own requests go elsewhere.
    std::vector<RecordedRequest> event_requests() const {
        std::vector<RecordedRequest> out;
        for (const auto& r : backend_.requests())
            if (r.path() == "/api/ingest/events") out.push_back(r);
        return out;
    }
    std::vector<std::string> bodies() const {
        std::vector<std::string> out;
        for (const auto& r : backend_.requests()) out.push_back(masked(r.body));
        return out;
    }
    // Rows as "id|event_type|processed|retry_count".
    static std::vector<std::string> queue_rows() {
        return query_rows(
            "SELECT id, event_type, processed, retry_count FROM event_queue ORDER BY id");
    }
    static std::vector<std::string> work_sessions() {
        return query_rows(
            "SELECT id, is_active, ended_at IS NOT NULL FROM work_sessions ORDER BY id");
    }
    static bool tracker_has_session() {
        return run_task(storage::app_usage::get_current_session()).has_value();
    }
    // The log records of the two commands and of the steps they run.
    std::vector<std::string> command_records() const {
        std::vector<std::string> out;
        for (const auto& r : log_.records())
            for (const char* word : {"Clock ", "app focus", "app session", "work session"})
                if (r.find(word) != std::string::npos) {
                    out.push_back(r);
                    break;
                }
        return out;
    }
};

// ---- clock-in ---------------------------------------------------------------------------------

TEST_F(ClockCommands, ClockInOpensASessionReportsItAndStartsTheServices) {
    sign_in(backend_.url() + "///");
    EXPECT_EQ(run("clock_in"), "null");
    ASSERT_EQ(event_requests().size(), 1u);
    const RecordedRequest sent = event_requests()[0];
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, "/api/ingest/events");
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    EXPECT_EQ(sent.header("Authorization"), std::string("Bearer ") + kSecretToken);
    EXPECT_EQ(sent.body, R"({"events":[{"data":{"session_id":1,"source":"desktop_agent"},)"
                         R"("timestamp":"2025-03-04T09:15:02.125Z","type":"clock_in"}]})");
    EXPECT_THAT(command_records(), ElementsAre("[INFO] Clock in: Local session started with ID 1",
                                               "[INFO] Clock in: Starting background services"));
    EXPECT_THAT(work_sessions(), ElementsAre("1|1|0"));
    // The services start in a task of their own.
    EXPECT_TRUE(pump_until([] {
        return sampling::is_loop_alive(sampling::Loop::Heartbeat) &&
               sampling::is_loop_alive(sampling::Loop::JobPolling);
    }));
    EXPECT_TRUE(sampling::SERVICES_RUNNING.load());

    // The next one closes the first and carries the next id.
    EXPECT_EQ(run("clock_in"), "null");
    std::vector<std::string> clock_ins;
    for (const auto& r : event_requests())
        if (r.body.find("clock_in") != std::string::npos) clock_ins.push_back(masked(r.body));
    ASSERT_EQ(clock_ins.size(), 2u);
    EXPECT_THAT(clock_ins[1], HasSubstr(R"({"session_id":2,"source":"desktop_agent"})"));
    EXPECT_THAT(work_sessions(), ElementsAre("1|0|1", "2|1|0"));
}

TEST_F(ClockCommands, ClockInWithoutAHeldSessionOpensNothing) {
    const struct {
        std::optional<std::string> server_url, token;
    } cases[] = {{std::nullopt, kSecretToken}, {backend_.url(), std::nullopt}, {}};
    for (const auto& c : cases) {
        state_->state.server_url = c.server_url;
        state_->state.device_token = c.token;
        EXPECT_EQ(run("clock_in"), "error: Not authenticated. Please login first.");
    }
    EXPECT_THAT(work_sessions(), IsEmpty());
    EXPECT_THAT(backend_.requests(), IsEmpty());
    EXPECT_FALSE(sampling::SERVICES_RUNNING.load());
    EXPECT_THAT(log_.lines(), IsEmpty());
}

TEST_F(ClockCommands, AFailedOrRefusedClockInClosesTheSessionItOpened) {
    state_->state.device_token = kSecretToken;
    const struct {
        std::optional<Answer> answer;  // none: nobody listens
        const char* error;             // the whole text, or its start for a transport failure
    } cases[] = {
        {Answer{400, "abc"}, "Clock in failed: abc"},
        {Answer{401, ""}, "Clock in failed: "},
        {Answer{500, R"({"error":"down"})"}, R"(Clock in failed: {"error":"down"})"},
        {unreadable_body(409), "Clock in failed: Unknown error"},
        {Answer{.close = true}, "Network error: "},
        {std::nullopt, "Network error: "},
    };
    int64_t id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        state_->state.server_url = c.answer ? backend_.url() : closed_port_url();
        if (c.answer) backend_.on("POST", "/api/ingest/events", *c.answer);
        const std::string answer = run("clock_in");
        ++id;
        if (std::string_view(c.error) == "Network error: ")
            EXPECT_THAT(answer, StartsWith(std::string("error: ") + c.error));
        else
            EXPECT_EQ(answer, std::string("error: ") + c.error);
        EXPECT_EQ(work_sessions().back(), std::to_string(id) + "|0|1");
    }
    EXPECT_THAT(query_rows("SELECT COUNT(*) FROM work_sessions WHERE is_active = 1"),
                ElementsAre("0"));
    EXPECT_FALSE(sampling::SERVICES_RUNNING.load());
    EXPECT_FALSE(sampling::is_loop_alive(sampling::Loop::Heartbeat));
    EXPECT_THAT(records_starting("[INFO] Clock in: Starting"), IsEmpty());
    EXPECT_THAT(records_starting("[WARN]"), IsEmpty());
}

TEST_F(ClockCommands, ClockInThatCannotOpenASessionSendsNothing) {
    sign_in(backend_.url());
    query_rows("DROP TABLE work_sessions");
    EXPECT_EQ(run("clock_in"),
              "error: Failed to start local session: no such table: work_sessions");
    EXPECT_THAT(backend_.requests(), IsEmpty());
    EXPECT_THAT(log_.lines(), IsEmpty());
}

// ---- clock-out --------------------------------------------------------------------------------

TEST_F(ClockCommands, ClockOutEndsTheDayLocallyReportsItAndSendsTheQueue) {
    working_day("/");
    queue_events(1, 3);
    EXPECT_EQ(run("clock_out"), "null");

    EXPECT_THAT(bodies(), ElementsAre(R"({"events":[{"data":{"app_id":"com.apple.Safari",)"
                                      R"("app_name":"Safari","timestamp":"<rfc3339>",)"
                                      R"("window_title":"Active Window"},)"
                                      R"("from":"send_event_to_backend","timestamp":"<ms>",)"
                                      R"("type":"app_focus"}]})",
                                      kClockOutBody, queued_body(1), queued_body(2)));
    for (const auto& r : backend_.requests()) {
        EXPECT_EQ(r.target, "/api/ingest/events");
        EXPECT_EQ(r.header("Authorization"), std::string("Bearer ").append(kSecretToken));
        EXPECT_EQ(r.header("Content-Type"), "application/json");
    }
    EXPECT_THAT(command_records(),
                ElementsAre("[INFO] Clock out: Ending local session",
                            "[INFO] Clock out: Background services stopped",
                            "[INFO] Clock out: Processing remaining queued events",
                            "[INFO] Clock out: Processed queued event 1",
                            "[INFO] Clock out: Processed queued event 2"));
    EXPECT_FALSE(sampling::SERVICES_RUNNING.load());
    EXPECT_THAT(work_sessions(), ElementsAre("1|0|1"));
    EXPECT_FALSE(tracker_has_session());
    EXPECT_THAT(query_rows("SELECT app_name FROM app_usage_sessions"), ElementsAre("Safari"));
    EXPECT_THAT(queue_rows(), ElementsAre("1|idle_start|1|0", "2|idle_start|1|0"));
}

TEST_F(ClockCommands, ClockOutPausesHalfASecondBeforeStoppingTheServices) {
    working_day();
    call("clock_out");
    ASSERT_TRUE(pump_until([&] { return clock_.sleeping() > 0 || answered(); }));
    ASSERT_FALSE(answered());
    // The final event went out and the application session ended before the pause.
    EXPECT_EQ(backend_.requests().size(), 1u);
    EXPECT_FALSE(tracker_has_session());
    EXPECT_TRUE(sampling::SERVICES_RUNNING.load());
    EXPECT_THAT(work_sessions(), ElementsAre("1|1|0"));

    clock_.advance(499ms);
    io_.poll();
    EXPECT_EQ(clock_.due_within(1ms), 1u) << "woke early";
    EXPECT_FALSE(answered());
    EXPECT_TRUE(sampling::SERVICES_RUNNING.load());
    clock_.advance(1ms);
    EXPECT_EQ(utils::json::to_compact(*finish()), "null");
    EXPECT_FALSE(sampling::SERVICES_RUNNING.load());
    EXPECT_THAT(work_sessions(), ElementsAre("1|0|1"));
}

TEST_F(ClockCommands, ClockOutWithoutAnApplicationSessionSendsNoFinalEvent) {
    sign_in(backend_.url());
    ASSERT_TRUE(storage::work_session::start_session());
    sampling::SERVICES_PAUSED = true;
    EXPECT_EQ(run("clock_out"), "null");
    EXPECT_THAT(bodies(), ElementsAre(kClockOutBody));
    EXPECT_THAT(queue_rows(), IsEmpty());
    EXPECT_TRUE(sampling::SERVICES_PAUSED.load());  // left as it was
}

TEST_F(ClockCommands, ClockOutWithTheBackendAwayQueuesTheFinalEventAndAnswersTheTransportText) {
    sign_in(closed_port_url());
    ASSERT_TRUE(storage::work_session::start_session());
    sampling::mark_services_running();
    open_app_session();
    const std::string answer = run("clock_out");
    EXPECT_THAT(answer, StartsWith("error: Network error: "));
    const auto records = command_records();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0], "[INFO] Clock out: Ending local session");
    EXPECT_THAT(records[1], StartsWith("[WARN] Failed to send final app focus event, queuing: "));
    EXPECT_EQ(records[2], "[INFO] Clock out: Background services stopped");
    EXPECT_THAT(records[3],
                StartsWith("[WARN] Clock out: Backend did not get the clock out, queued: "));
    EXPECT_THAT(queue_rows(), ElementsAre("1|app_focus|0|0", "2|clock_out|0|0"));
    EXPECT_THAT(
        query_rows("SELECT event_data FROM event_queue WHERE event_type = 'app_focus'"),
        ElementsAre(::testing::MatchesRegex(
            R"re(\{"app_id":"com\.apple\.Safari","app_name":"Safari","timestamp":"2025-03-04T09:15:02\.125431\+00:00","window_title":"Active Window"\})re")));
    EXPECT_FALSE(tracker_has_session());
    EXPECT_FALSE(sampling::SERVICES_RUNNING.load());
    EXPECT_THAT(work_sessions(), ElementsAre("1|0|1"));
}

TEST_F(ClockCommands, ARefusedClockOutSendsNoQueuedEvent) {
    sign_in(backend_.url());
    queue_events(1, 2);
    const struct {
        Answer answer;
        const char* error;
    } cases[] = {
        {Answer{401, ""}, "Clock out failed: "},
        {Answer{400, "nope"}, "Clock out failed: nope"},
        {unreadable_body(409), "Clock out failed: Unknown error"},
    };
    for (const auto& c : cases) {
        backend_.on("POST", "/api/ingest/events", c.answer);
        ASSERT_TRUE(storage::work_session::start_session());
        EXPECT_EQ(run("clock_out"), std::string("error: ") + c.error);
    }
    EXPECT_THAT(bodies(), ElementsAre(kClockOutBody, kClockOutBody, kClockOutBody));
    EXPECT_FALSE(sampling::clock_out_retry::is_running());
    EXPECT_THAT(queue_rows(), ElementsAre("1|idle_start|0|0"));
    EXPECT_THAT(records_starting("[INFO] Clock out: Processing"), IsEmpty());
}

TEST_F(ClockCommands, ClockOutWithNoWorkSessionWarnsAndStillReports) {
    sign_in(backend_.url());
    EXPECT_EQ(run("clock_out"), "null");
    EXPECT_THAT(bodies(), ElementsAre(kClockOutBody));
    EXPECT_THAT(command_records(),
                ElementsAre("[INFO] Clock out: Ending local session",
                            "[INFO] Clock out: Background services stopped",
                            "[WARN] No active work session to end",
                            "[INFO] Clock out: Processing remaining queued events"));
}

TEST_F(ClockCommands, ClockOutWhileSignedOutDoesTheLocalStepsOnly) {
    sign_in(std::nullopt, std::nullopt);
    ASSERT_TRUE(storage::work_session::start_session());
    sampling::mark_services_running();
    open_app_session();
    EXPECT_EQ(run("clock_out"), "error: Not authenticated. Please login first.");
    EXPECT_THAT(backend_.requests(), IsEmpty());
    EXPECT_THAT(command_records(),
                ElementsAre("[INFO] Clock out: Ending local session",
                            "[WARN] Failed to send final app focus event, queuing: No device "
                            "token found - user not authenticated",
                            "[INFO] Clock out: Background services stopped"));
    EXPECT_THAT(queue_rows(), ElementsAre("1|app_focus|0|0"));
    EXPECT_FALSE(sampling::SERVICES_RUNNING.load());
    EXPECT_THAT(work_sessions(), ElementsAre("1|0|1"));
}

TEST_F(ClockCommands, ClockOutSendsTheTenOldestQueuedEventsAndCountsAFailure) {
    sign_in(backend_.url());
    ASSERT_TRUE(storage::work_session::start_session());
    queue_events(0, 12);
    backend_.on("POST", "/api/ingest/events", [](const RecordedRequest& r) {
        return r.body.find(R"("n":3})") != std::string::npos ? Answer{500, "no"} : Answer{200};
    });
    EXPECT_EQ(run("clock_out"), "null");
    std::vector<std::string> expected = {kClockOutBody};
    for (int n = 0; n < 10; ++n) expected.push_back(queued_body(n));
    EXPECT_EQ(bodies(), expected);
    EXPECT_THAT(records_starting("[WARN] Clock out: Failed"),
                ElementsAre("[WARN] Clock out: Failed to send queued event 4: Event failed with "
                            "status 500 Internal Server Error: no"));
    EXPECT_EQ(records_starting("[INFO] Clock out: Processed queued event").size(), 9u);
    EXPECT_THAT(query_rows("SELECT id, retry_count FROM event_queue WHERE processed = 0"),
                ElementsAre("4|1", "11|0", "12|0"));
}

TEST_F(ClockCommands, ClockOutThatCannotCloseTheWorkSessionStopsBeforeReporting) {
    working_day();
    query_rows("DROP TABLE work_sessions");
    EXPECT_EQ(run("clock_out"), "error: Failed to end local session: no such table: work_sessions");
    EXPECT_EQ(bodies().size(), 1u);  // the final application event only
    EXPECT_FALSE(sampling::SERVICES_RUNNING.load());
    EXPECT_FALSE(tracker_has_session());
}

TEST_F(ClockCommands, ClockOutLogsTheLocalStepsThatFailAndGoesOn) {
    // Signed out, so the final event cannot go live; and nothing can be stored.
    sign_in(std::nullopt, std::nullopt);
    sampling::mark_services_running();
    open_app_session();
    query_rows("DROP TABLE event_queue");
    query_rows("DROP TABLE app_usage_sessions");
    EXPECT_EQ(run("clock_out"), "error: Not authenticated. Please login first.");
    EXPECT_THAT(command_records(),
                ElementsAre("[INFO] Clock out: Ending local session",
                            "[WARN] Failed to send final app focus event, queuing: No device "
                            "token found - user not authenticated",
                            "[ERROR] Failed to queue final app focus event: no such table: "
                            "event_queue",
                            "[WARN] Failed to end current app session: no such table: "
                            "app_usage_sessions",
                            "[INFO] Clock out: Background services stopped",
                            "[WARN] No active work session to end"));
    EXPECT_FALSE(tracker_has_session());
    EXPECT_FALSE(sampling::SERVICES_RUNNING.load());
}

TEST_F(ClockCommands, ClockOutsBatchWaitsForTheQueueDrainLock) {
    sign_in(backend_.url());
    queue_events(1, 2);
    auto held = sampling::drain::QUEUE_DRAIN_LOCK().try_lock();
    ASSERT_TRUE(held.owns_lock());
    call("clock_out");
    ASSERT_TRUE(pump_until([&] { return clock_.sleeping() > 0; }));
    clock_.advance(500ms);
    // The day's end itself is written ahead to the queue and posted under the lock.
    ASSERT_TRUE(pump_until(
        [&] { return sampling::drain::QUEUE_DRAIN_LOCK().waiting() == 1 || answered(); }));
    EXPECT_FALSE(answered());
    EXPECT_THAT(bodies(), IsEmpty());
    held.release();
    EXPECT_EQ(utils::json::to_compact(*finish()), "null");
    EXPECT_THAT(bodies(), ElementsAre(kClockOutBody, queued_body(1)));
}

// ---- a backend that never answers -------------------------------------------------------------

TEST_F(ClockCommands, AHungBackendEndsBothCommandsWithTheTransportTextWithinTheDeadline) {
    api::http::set_default_deadline_for_testing(300ms);
    backend_.on("POST", "/api/ingest/events", Answer{.hang = true});
    sign_in(backend_.url());
    for (const char* command : {"clock_in", "clock_out"}) {
        SCOPED_TRACE(command);
        if (std::string_view(command) == "clock_out") open_app_session();
        const auto started = std::chrono::steady_clock::now();
        const std::string answer = run(command);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
        EXPECT_THAT(answer, StartsWith("error: Network error: "));
        EXPECT_THAT(answer, HasSubstr("timed out"));
    }
    // The unreported session was closed; the final event and the day's end wait in the queue.
    EXPECT_THAT(work_sessions(), ElementsAre("1|0|1"));
    EXPECT_THAT(queue_rows(), ElementsAre("1|app_focus|0|0", "2|clock_out|0|0"));
}

// ---- a clock-out the backend did not get ------------------------------------------------------

TEST_F(ClockCommands, AClockOutTheBackendDidNotGetIsQueuedWithItsOwnTime) {
    const struct {
        std::optional<Answer> answer;  // none: nobody listens
        const char* error;             // the whole text, or its start for a transport failure
    } cases[] = {
        {std::nullopt, "Network error: "},
        {Answer{.close = true}, "Network error: "},
        {Answer{500, ""}, "Clock out failed: "},
        {Answer{503, "busy"}, "Clock out failed: busy"},
        {unreadable_body(502), "Clock out failed: Unknown error"},
        {Answer{408, "slow"}, "Clock out failed: slow"},
        {Answer{429, "later"}, "Clock out failed: later"},
    };
    sign_in(closed_port_url());
    int64_t id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        state_->state.server_url = c.answer ? backend_.url() : closed_port_url();
        if (c.answer) backend_.on("POST", "/api/ingest/events", *c.answer);
        ASSERT_TRUE(storage::work_session::start_session());
        const auto clicked = utils::clock::now_utc() + 500ms;
        const std::string answer = run("clock_out");
        if (std::string_view(c.error) == "Network error: ")
            EXPECT_THAT(answer, StartsWith(std::string("error: ") + c.error));
        else
            EXPECT_EQ(answer, std::string("error: ") + c.error);
        ++id;
        EXPECT_EQ(queue_rows().back(), std::to_string(id) + "|clock_out|0|0");
        const auto rows = storage::offline_queue::get_pending_clock_outs();
        ASSERT_TRUE(rows && !rows->empty());
        // Later cases share the clock with the retries' sleep, which the harness moves on.
        if (id == 1) {
            EXPECT_EQ(rows->back().timestamp, clicked);
        } else {
            EXPECT_TRUE(rows->back().timestamp >= clicked &&
                        rows->back().timestamp <= utils::clock::now_utc());
        }
        EXPECT_EQ(rows->back().event_data, Json({{"source", "desktop_agent"}}));
        EXPECT_THAT(
            records_starting("[WARN] Clock out: Backend did not get the clock out, queued: "),
            SizeIs(id));
        EXPECT_TRUE(sampling::clock_out_retry::is_running());
        // Out of the way of the next case.
        query_rows("UPDATE event_queue SET processed = 1");
    }
}

TEST_F(ClockCommands, AQueuedClockOutGoesOutOnceWithItsTimeWhenTheBackendIsBack) {
    backend_.on("GET", "/api/devices/sessions", kOpenDay);
    sign_in(closed_port_url());
    ASSERT_TRUE(storage::work_session::start_session());
    sampling::mark_services_running();
    EXPECT_THAT(run("clock_out"), StartsWith("error: Network error: "));
    EXPECT_THAT(queue_rows(), ElementsAre("1|clock_out|0|0"));
    EXPECT_EQ(run("get_work_session"), kClockedOut);

    // Back, but "not now": tried again 30 s on, and no try counted.
    state_->state.server_url = backend_.url();
    backend_.on("POST", "/api/ingest/events", Answer{503, "busy"});
    EXPECT_EQ(run("get_work_session"), kClockedOut);
    EXPECT_THAT(event_requests(), IsEmpty());
    EXPECT_EQ(clock_.sleeping(), 1u);
    clock_.advance(30s);
    ASSERT_TRUE(pump_until([&] { return event_requests().size() == 1 && clock_.sleeping() == 1; }));
    EXPECT_THAT(queue_rows(), ElementsAre("1|clock_out|0|0"));
    EXPECT_EQ(run("get_work_session"), kClockedOut);

    // Back for good: the same body, with the click's time.
    backend_.on("POST", "/api/ingest/events", Answer{200, "{}"});
    clock_.advance(30s);
    ASSERT_TRUE(pump_until([] { return !sampling::clock_out_retry::is_running(); }));
    const auto sent = event_requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].body, kQueuedClockOut);
    EXPECT_EQ(sent[1].body, kQueuedClockOut);
    EXPECT_EQ(sent[1].header("Authorization"), std::string("Bearer ") + kSecretToken);
    EXPECT_THAT(queue_rows(), ElementsAre("1|clock_out|1|0"));
    EXPECT_THAT(records_starting("[INFO] Clock out: Sent queued clock out 1"), SizeIs(1));
    // Nothing waits: the view follows the backend again, and nothing is sent twice.
    EXPECT_THAT(run("get_work_session"), HasSubstr(R"("is_active":true)"));
    EXPECT_EQ(clock_.sleeping(), 0u);
    EXPECT_EQ(event_requests().size(), 2u);
}

TEST_F(ClockCommands, AClockInWhileAClockOutWaitsSendsItFirstOrOpensNothing) {
    backend_.on("GET", "/api/devices/sessions", kOpenDay);
    sign_in(closed_port_url());
    ASSERT_TRUE(storage::work_session::start_session());
    EXPECT_THAT(run("clock_out"), StartsWith("error: Network error: "));

    // It cannot be sent: the clock-in fails with the transport text and opens nothing.
    EXPECT_THAT(run("clock_in"), StartsWith("error: Network error: "));
    state_->state.server_url = backend_.url();
    backend_.on("POST", "/api/ingest/events", Answer{503, "busy"});
    EXPECT_EQ(run("clock_in"),
              "error: Network error: Event failed with status 503 Service Unavailable: busy");
    EXPECT_THAT(work_sessions(), ElementsAre("1|0|1"));
    EXPECT_EQ(run("get_work_session"), kClockedOut);

    backend_.on("POST", "/api/ingest/events", Answer{200, "{}"});
    EXPECT_EQ(run("clock_in"), "null");
    EXPECT_THAT(event_types(event_requests()), ElementsAre("clock_out", "clock_out", "clock_in"));
    EXPECT_EQ(event_requests()[1].body, kQueuedClockOut);
    EXPECT_THAT(queue_rows(), ElementsAre("1|clock_out|1|0"));
    EXPECT_THAT(work_sessions(), ElementsAre("1|0|1", "2|1|0"));
}

TEST_F(ClockCommands, AQueuedClockOutTheBackendRefusesIsGivenUp) {
    backend_.on("GET", "/api/devices/sessions", kOpenDay);
    sign_in(closed_port_url());
    ASSERT_TRUE(storage::work_session::start_session());
    EXPECT_THAT(run("clock_out"), StartsWith("error: Network error: "));
    state_->state.server_url = backend_.url();
    backend_.on("POST", "/api/ingest/events", [](const RecordedRequest& r) {
        return r.body.find("clock_out") != std::string::npos ? Answer{400, "gone"} : Answer{200};
    });

    // The retries count refusals: three, and it no longer waits.
    for (int tries = 1; tries <= 2; ++tries) {
        clock_.advance(30s);
        ASSERT_TRUE(pump_until(
            [&] { return event_requests().size() == size_t(tries) && clock_.sleeping() == 1; }));
        EXPECT_THAT(queue_rows(), ElementsAre("1|clock_out|0|" + std::to_string(tries)));
        EXPECT_EQ(run("get_work_session"), kClockedOut);
    }
    clock_.advance(30s);
    ASSERT_TRUE(pump_until([] { return !sampling::clock_out_retry::is_running(); }));
    EXPECT_THAT(queue_rows(), ElementsAre("1|clock_out|0|3"));
    EXPECT_THAT(run("get_work_session"), HasSubstr(R"("is_active":true)"));

    // A clock-in finds one refused once: it is given up, as the clock-in's event would follow it.
    state_->state.server_url = closed_port_url();
    ASSERT_TRUE(storage::work_session::start_session());
    EXPECT_THAT(run("clock_out"), StartsWith("error: Network error: "));
    state_->state.server_url = backend_.url();
    EXPECT_EQ(run("clock_in"), "null");
    EXPECT_THAT(queue_rows(), ElementsAre("1|clock_out|0|3", "2|clock_out|0|3"));
    EXPECT_THAT(records_starting("[WARN] Clock in: Dropped queued clock out 2: "),
                ElementsAre("[WARN] Clock in: Dropped queued clock out 2: Event failed with "
                            "status 400 Bad Request: gone"));
    EXPECT_THAT(event_types(event_requests()),
                ElementsAre("clock_out", "clock_out", "clock_out", "clock_out", "clock_in"));
}

TEST_F(ClockCommands, SignOutTriesAWaitingClockOutOnceThenDropsIt) {
    const struct {
        bool backend_back;
        const char* rows;
        size_t warnings;
    } cases[] = {{false, "1|clock_out|0|3", 1}, {true, "1|clock_out|1|0", 1}};  // warnings so far
    sign_in(closed_port_url());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.backend_back);
        query_rows("DELETE FROM event_queue");
        query_rows("DELETE FROM sqlite_sequence");
        state_->state = storage::AppState{kSecretToken, "device-1", "ada@example.com",
                                          closed_port_url(), "employee-1"};
        EXPECT_THAT(run("clock_out"), StartsWith("error: Network error: "));
        if (c.backend_back) state_->state.server_url = backend_.url();
        const auto waiting = storage::offline_queue::get_pending_clock_outs();
        ASSERT_TRUE(waiting && waiting->size() == 1);
        const std::string made_at = utils::time_text::format_millis_z(waiting->front().timestamp);
        const size_t before = event_requests().size();
        EXPECT_EQ(run("logout"), "null");
        EXPECT_THAT(queue_rows(), ElementsAre(c.rows));
        EXPECT_THAT(records_starting("[WARN] Sign out: Dropped queued clock out 1: "),
                    SizeIs(c.warnings));
        if (c.backend_back) {
            ASSERT_EQ(event_requests().size(), before + 1);
            EXPECT_EQ(event_requests().back().body,
                      R"({"events":[{"data":{"source":"desktop_agent"},)"
                      R"("from":"send_event_to_backend","timestamp":")" +
                          made_at + R"(","type":"clock_out"}]})");
            EXPECT_EQ(event_requests().back().header("Authorization"),
                      std::string("Bearer ") + kSecretToken);
        }
        EXPECT_FALSE(state_->state.device_token.has_value());
    }
}

// ---- the clock commands in the order they arrive ----------------------------------------------

struct Turns {
    const char* first;
    const char* second;
    const char* held;  // the event type of the first command's request that the backend holds
    std::vector<std::string> events;
};

void PrintTo(const Turns& t, std::ostream* os) {
    *os << t.first << " then " << t.second;
}

class ClockCommandOrder : public ClockCommands, public ::testing::WithParamInterface<Turns> {};

TEST_P(ClockCommandOrder, TheSecondTakesEffectAfterTheFirst) {
    const Turns& t = GetParam();
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    std::atomic<int> holding{0};
    backend_.on("POST", "/api/ingest/events", [&](const RecordedRequest& r) {
        if (r.body.find(std::string("\"type\":\"") + t.held + "\"") != std::string::npos &&
            holding.fetch_add(1) == 0) {
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return released; });
        }
        return Answer{200, "{}"};
    });
    const auto release = [&] {
        std::lock_guard lock(m);
        released = true;
        cv.notify_all();
    };
    struct Releaser {
        std::function<void()> f;
        ~Releaser() { f(); }
    } releaser{release};

    working_day();
    std::vector<std::string> answered;
    const auto start = [&](std::string name) {
        ASSERT_TRUE(commands::dispatch_command(
            name, Json::object(), {state_, io_.get_executor()},
            [&answered, name](Result<commands::OrderedJson> r) {
                answered.push_back(name + " " +
                                   (r ? utils::json::to_compact(*r) : r.error().message()));
            }));
    };
    start(t.first);
    ASSERT_TRUE(pump_until([&] { return holding.load() == 1; }));
    start(t.second);
    // The second either waits its turn or, on code that lets it overtake, is done.
    ASSERT_TRUE(
        pump_until([&] { return !answered.empty() || CLOCK_COMMANDS_LOCK().waiting() == 1; }));
    release();
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (answered.size() < 2 && std::chrono::steady_clock::now() < limit) {
        io_.run_for(2ms);
        if (clock_.due_within(1s) > 0) clock_.advance(50ms);
    }
    EXPECT_THAT(answered,
                ElementsAre(std::string(t.first) + " null", std::string(t.second) + " null"));
    EXPECT_EQ(event_types(event_requests()), t.events);
    if (std::string_view(t.second) == "clock_in") {
        EXPECT_THAT(work_sessions().back(), ::testing::EndsWith("|1|0"));
        EXPECT_TRUE(sampling::SERVICES_RUNNING.load());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, ClockCommandOrder,
    ::testing::Values(
        Turns{"clock_out", "clock_in", "app_focus", {"app_focus", "clock_out", "clock_in"}},
        Turns{"clock_in", "clock_in", "clock_in", {"clock_in", "clock_in"}},
        Turns{"clock_out", "clock_out", "app_focus", {"app_focus", "clock_out", "clock_out"}},
        Turns{"clock_out", "logout", "app_focus", {"app_focus", "clock_out"}},
        Turns{"clock_in", "logout", "clock_in", {"clock_in"}}),
    [](const auto& info) { return std::string(info.param.first) + "_then_" + info.param.second; });

}  // namespace
}  // namespace pelorin_agent::commands
