#include "sampling/drain.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/http.hpp"
#include "commands/queue_sync.hpp"
#include "sampling/sampling.hpp"
#include "storage/database.hpp"
#include "storage/offline_queue.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_clock.hpp"
#include "support/lock_holder.hpp"
#include "support/log_capture.hpp"
#include "support/loops.hpp"
#include "support/pump.hpp"
#include "support/run_task.hpp"
#include "support/session.hpp"
#include "support/sql.hpp"
#include "support/temp_home.hpp"

namespace pelorin_agent::sampling::drain {
namespace {

namespace asio = boost::asio;
namespace queue = storage::offline_queue;
using namespace std::chrono_literals;
using testing::Answer;
using testing::closed_port_url;
using testing::FakeBackend;
using testing::run_task;
using utils::json::Json;

const utils::clock::UtcTime kStart{std::chrono::seconds{1741078800}};

// "hb:3" for the heartbeat {"n":3}, "ev:3" for an event whose data is {"n":3}.
std::vector<std::string> sent_rows(const FakeBackend& backend) {
    std::vector<std::string> out;
    for (const auto& r : backend.requests()) {
        if (r.path() == "/api/ingest/heartbeat")
            out.push_back("hb:" + Json::parse(r.body)["n"].dump());
        else if (r.path() == "/api/ingest/events")
            out.push_back("ev:" + Json::parse(r.body)["events"][0]["data"]["n"].dump());
    }
    return out;
}

std::vector<std::string> rows(const char* kind, int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back(std::string(kind) + ":" + std::to_string(i));
    return out;
}

std::vector<std::string> concat(std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Pending rows as "id/retry_count".
std::vector<std::string> pending_heartbeats() {
    std::vector<std::string> out;
    auto got = queue::get_pending_heartbeats();
    EXPECT_TRUE(got.ok());
    if (got.ok())
        for (const auto& r : *got)
            out.push_back(std::to_string(r.id) + "/" + std::to_string(r.retry_count));
    return out;
}
std::vector<std::string> pending_events() {
    std::vector<std::string> out;
    auto got = queue::get_pending_events();
    EXPECT_TRUE(got.ok());
    if (got.ok())
        for (const auto& r : *got)
            out.push_back(std::to_string(r.id) + "/" + std::to_string(r.retry_count));
    return out;
}

// A signed-in user on a fresh database with the services marked running; queued rows are
// a millisecond apart, so "oldest first" is well defined.
class Drain : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(storage::database::init());
        backend_.on("POST", "/api/ingest/heartbeat", Answer{200});
        backend_.on("POST", "/api/ingest/events", Answer{200});
        backend_.on("GET", "/api/auth/simple-session", Answer{200});
        mark_services_running();
    }
    void queue_heartbeats(int n) {
        for (int i = 0; i < n; ++i) {
            ASSERT_TRUE(queue::queue_heartbeat(Json{{"n", next_heartbeat_++}}));
            clock_.advance(1ms);
        }
    }
    void queue_events(int n) {
        for (int i = 0; i < n; ++i) {
            ASSERT_TRUE(queue::queue_event("app_focus", Json{{"n", next_event_++}}));
            clock_.advance(1ms);
        }
    }
    // Runs the io_context until `done` holds (requests go to the backend's own thread).
    template <class Done>
    bool pump_until(Done done) {
        return testing::pump_until(io_, done);
    }
    // Until every live loop sleeps on the clock again, its pass and requests done.
    void settle() { ASSERT_TRUE(testing::settle_loops(io_, clock_)); }
    bool requests_reach(size_t n) {
        return pump_until([&] { return backend_.requests().size() >= n; });
    }

    testing::TempHome home_;
    FakeBackend backend_;
    storage::AppStateHandle state_ = testing::publish_session(backend_.url(), "tok");
    asio::io_context io_;
    testing::FakeClock clock_{kStart};
    int next_heartbeat_ = 0, next_event_ = 0;
};

// 25 heartbeats drain 10, 10 (the two passes at start) and 5 (ten seconds later), oldest first,
// each pass's heartbeats before its events.
TEST_F(Drain, QueueProcessingLoopSendsBatchesOfTenOldestFirst) {
    queue_heartbeats(25);
    queue_events(2);
    utils::logging::init_with_filter("pelorin_agent=debug");
    testing::LogCapture capture;
    ASSERT_TRUE(claim_loop(Loop::QueueProcessing));
    asio::co_spawn(io_, start_queue_processing_service(), asio::detached);

    ASSERT_TRUE(requests_reach(22));
    settle();
    EXPECT_EQ(sent_rows(backend_),
              concat({rows("hb", 0, 10), rows("ev", 0, 2), rows("hb", 10, 20)}));
    clock_.advance(9s);
    settle();
    EXPECT_EQ(backend_.requests().size(), 22u);
    clock_.advance(1s);
    ASSERT_TRUE(requests_reach(27));
    EXPECT_EQ(sent_rows(backend_),
              concat({rows("hb", 0, 10), rows("ev", 0, 2), rows("hb", 10, 25)}));
    // The last row is marked once its answer is back, a moment after the backend saw it.
    EXPECT_TRUE(pump_until([&] { return pending_heartbeats().empty(); }));
    EXPECT_TRUE(pending_events().empty());

    int event_lines = 0;
    for (const auto& r : capture.records()) {
        if (r.find("Sending event") != std::string::npos) {
            EXPECT_EQ(r, "[DEBUG] Sending event: 1");
            ++event_lines;
        }
    }
    EXPECT_EQ(event_lines, 2);
}

// Only an answer counts against a row. A send that reaches nobody ends the pass: no event is
// tried and no row loses a try, however many passes run.
TEST_F(Drain, OnlyAnsweredRefusalsCountAsFailedAttempts) {
    queue_heartbeats(2);
    queue_events(2);
    backend_.on_sequence("POST", "/api/ingest/heartbeat", {Answer{400, "boom"}});
    backend_.on_sequence("POST", "/api/ingest/events", {Answer{404, "gone"}});
    {
        testing::LogCapture capture;
        const PassResult pass = run_task(drain_once(Drainer::QueueProcessing));
        EXPECT_EQ(pass.heartbeats.sent, 1);
        EXPECT_EQ(pass.events.sent, 1);
        EXPECT_EQ(pending_heartbeats(), std::vector<std::string>{"1/1"});
        EXPECT_EQ(pending_events(), std::vector<std::string>{"1/1"});
        const auto records = capture.records();
        EXPECT_NE(std::find(records.begin(), records.end(),
                            "[ERROR] Failed to send heartbeat4: Heartbeat failed with status 400 "
                            "Bad Request: boom"),
                  records.end());
        EXPECT_NE(std::find(records.begin(), records.end(),
                            "[ERROR] Failed to send event: Event failed with status 404 Not "
                            "Found: gone"),
                  records.end());
    }

    state_->state.server_url = closed_port_url();
    queue_heartbeats(1);
    queue_events(1);
    const size_t before = backend_.requests().size();
    for (int pass = 0; pass < 3; ++pass) {
        testing::LogCapture capture;
        const PassResult result = run_task(drain_once(Drainer::QueueProcessing));
        EXPECT_TRUE(result.heartbeats.interrupted);
        EXPECT_EQ(result.events.sent, 0);
        int failures = 0;
        for (const auto& r : capture.records())
            failures += r.rfind("[ERROR] Failed to send", 0) == 0;
        EXPECT_EQ(failures, 1);  // the first row only
    }
    EXPECT_EQ(backend_.requests().size(), before);
    EXPECT_EQ(pending_heartbeats(), (std::vector<std::string>{"1/1", "3/0"}));
    EXPECT_EQ(pending_events(), (std::vector<std::string>{"1/1", "3/0"}));
}

// A loop's send that the backend never judged ends the pass and costs no row a try, however
// many passes run: no address, a sign-out in mid-pass, no answer.
TEST_F(Drain, SendsTheBackendNeverJudgedCostNoTry) {
    api::http::set_default_deadline_for_testing(200ms);
    FakeBackend hanging;
    hanging.on("POST", "/api/ingest/heartbeat", Answer{.hang = true});
    const std::string refusing = closed_port_url();
    queue_heartbeats(1);
    queue_events(1);
    struct Case {
        const char* label;
        std::string url;
        std::optional<std::string> token;
    } cases[] = {
        {"empty address", "", "tok"},        {"signed out", backend_.url(), std::nullopt},
        {"empty token", backend_.url(), ""}, {"connection refused", refusing, "tok"},
        {"time-out", hanging.url(), "tok"},
    };
    for (const auto& c : cases) {
        state_->state.server_url = c.url;
        state_->state.device_token = c.token;
        for (Drainer drainer : {Drainer::QueueProcessing, Drainer::Sync}) {
            for (int pass = 0; pass < 3; ++pass) {
                SCOPED_TRACE(::testing::Message()
                             << c.label << ", drainer " << int(drainer) << ", pass " << pass);
                const PassResult result = run_task(drain_once(drainer));
                EXPECT_TRUE(result.heartbeats.interrupted);
                EXPECT_EQ(result.events.sent, 0);
                EXPECT_EQ(pending_heartbeats(), std::vector<std::string>{"1/0"});
                EXPECT_EQ(pending_events(), std::vector<std::string>{"1/0"});
            }
        }
    }
    EXPECT_TRUE(backend_.requests().empty());
    EXPECT_EQ(hanging.requests().size(), 6u);  // heartbeats only: the pass ended there
}

// A loop counts a try only where the backend judged the row. "Not now" (any 5xx, 408, 429: a
// backend down behind its proxy) ends the pass like no answer at all; other refusals count and
// the batch goes on. The sync command never counts a try, and clock-out counts every failure.
TEST_F(Drain, NotNowAnswersCostTheLoopsNoTry) {
    struct Case {
        int status;
        bool judged;
    } cases[] = {
        {408, false}, {429, false}, {500, false}, {502, false}, {503, false}, {504, false},
        {599, false}, {400, true},  {401, true},  {404, true},  {409, true},  {422, true},
    };
    // The tries of the rows queued for this run, as "heartbeats|events".
    const auto tries = [] {
        return testing::query_rows(
                   "SELECT group_concat(retry_count, ',') FROM heartbeat_queue WHERE processed = "
                   "0")[0] +
               "|" +
               testing::query_rows(
                   "SELECT group_concat(retry_count, ',') FROM event_queue WHERE processed = 0")[0];
    };
    for (const auto& c : cases) {
        backend_.on("POST", "/api/ingest/heartbeat", Answer{c.status, "proxy"});
        backend_.on("POST", "/api/ingest/events", Answer{c.status, "proxy"});
        for (Drainer drainer :
             {Drainer::QueueProcessing, Drainer::Sync, Drainer::OnDemand, Drainer::ClockOut}) {
            SCOPED_TRACE(::testing::Message() << c.status << ", drainer " << int(drainer));
            testing::query_rows("UPDATE heartbeat_queue SET processed = 1");
            testing::query_rows("UPDATE event_queue SET processed = 1");
            queue_heartbeats(2);
            queue_events(1);
            const size_t before = backend_.requests().size();
            PassResult pass;
            if (drainer == Drainer::ClockOut)
                pass.events = run_task(send_pending_events_batch(drainer));
            else
                pass = run_task(drain_once(drainer));
            const size_t requests = backend_.requests().size() - before;
            EXPECT_EQ(pass.heartbeats.sent + pass.events.sent, 0);
            if (drainer == Drainer::ClockOut) {
                EXPECT_EQ(requests, 1u);
                EXPECT_EQ(tries(), "0,0|1");
            } else if (drainer == Drainer::OnDemand) {
                EXPECT_EQ(requests, 3u);
                EXPECT_EQ(tries(), "0,0|0");
            } else if (c.judged) {
                EXPECT_FALSE(pass.heartbeats.interrupted);
                EXPECT_EQ(requests, 3u);
                EXPECT_EQ(tries(), "1,1|1");
            } else {
                EXPECT_TRUE(pass.heartbeats.interrupted);
                EXPECT_EQ(requests, 1u);  // the first heartbeat: no event is tried
                EXPECT_EQ(tries(), "0,0|0");
            }
        }
    }
}

// A send that hangs ends at the deadline, so the pass lets go of the drain lock and the batches
// waiting for it finish. The loop's row keeps its tries; clock-out's batch counts its own
// failures, and a hang there ends at the deadline too.
TEST_F(Drain, AHungSendEndsAtTheDeadlineAndFreesTheLock) {
    api::http::set_default_deadline_for_testing(300ms);
    queue_heartbeats(1);
    queue_events(1);
    backend_.on("POST", "/api/ingest/heartbeat", Answer{.hang = true});
    std::vector<std::string> finished;
    PassResult loop, on_demand;
    BatchResult clock_out;
    asio::co_spawn(
        io_,
        [&]() -> utils::async::Task<void> {
            loop = co_await drain_once(Drainer::QueueProcessing);
            finished.push_back("loop");
        },
        asio::detached);
    asio::co_spawn(
        io_,
        [&]() -> utils::async::Task<void> {
            clock_out = co_await send_pending_events_batch(Drainer::ClockOut);
            finished.push_back("clock-out");
        },
        asio::detached);
    asio::co_spawn(
        io_,
        [&]() -> utils::async::Task<void> {
            on_demand = co_await drain_once(Drainer::OnDemand);
            finished.push_back("on demand");
        },
        asio::detached);
    ASSERT_TRUE(pump_until([&] { return finished.size() == 3; }));
    EXPECT_EQ(finished, (std::vector<std::string>{"loop", "clock-out", "on demand"}));
    EXPECT_TRUE(loop.heartbeats.interrupted);
    EXPECT_EQ(clock_out.sent, 1);
    EXPECT_EQ(on_demand.heartbeats.sent, 0);
    EXPECT_EQ(pending_heartbeats(), std::vector<std::string>{"1/0"});
    EXPECT_TRUE(pending_events().empty());

    queue_events(1);
    backend_.on("POST", "/api/ingest/events", Answer{.hang = true});
    const BatchResult hung = run_task(send_pending_events_batch(Drainer::ClockOut));
    EXPECT_EQ(hung.sent, 0);
    EXPECT_EQ(pending_events(), std::vector<std::string>{"2/1"});
}

// The sync loop's own lines: the row id in its failures, the row's debug form before an event.
TEST_F(Drain, SyncLinesNameTheRow) {
    queue_heartbeats(1);
    queue_events(1);
    backend_.on("POST", "/api/ingest/heartbeat", Answer{400, "bad"});
    backend_.on("POST", "/api/ingest/events", Answer{400, "worse"});
    auto events = queue::get_pending_events();
    ASSERT_TRUE(events.ok());
    const std::string debug_form = queue::debug_text(events->at(0));
    utils::logging::init_with_filter("pelorin_agent=debug");
    testing::LogCapture capture;
    (void)run_task(drain_once(Drainer::Sync));
    const auto records = capture.records();
    const std::vector<std::string> want = {
        "[ERROR] Failed to sync heartbeat 1: Heartbeat failed with status 400 Bad Request: bad",
        "[DEBUG] Sending event: " + debug_form,
        "[ERROR] Failed to sync event 1: Event failed with status 400 Bad Request: worse"};
    std::vector<std::string> mine;
    for (const auto& r : records)
        if (r.find("sync") != std::string::npos || r.find("Sending event") != std::string::npos)
            mine.push_back(r);
    EXPECT_EQ(mine, want);
    EXPECT_EQ(debug_form.rfind("QueuedEvent { id: 1, event_type: \"app_focus\", event_data: "
                               "{\"n\":0}, timestamp: ",
                               0),
              0u)
        << debug_form;
    EXPECT_EQ(pending_heartbeats(), std::vector<std::string>{"1/1"});
}

// The sync loop drains only after the backend accepted the token within the time-out.
TEST_F(Drain, SyncLoopDrainsOnlyWhenTheTokenCheckPasses) {
    queue_heartbeats(1);
    struct Case {
        const char* label;
        Answer check;
        bool drains;
    } cases[] = {
        {"refused token", Answer{401}, false},
        {"too slow", Answer{.delay = 1000ms}, false},
        {"no answer", Answer{.hang = true}, false},
        {"accepted", Answer{204}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FakeBackend backend;
        backend.on("GET", "/api/auth/simple-session", c.check);
        backend.on("POST", "/api/ingest/heartbeat", Answer{200});
        state_->state.server_url = backend.url() + "//";
        mark_services_running();
        ASSERT_TRUE(claim_loop(Loop::Sync));
        bool ended = false;
        asio::co_spawn(
            io_,
            [&]() -> utils::async::Task<void> {
                co_await start_sync_service(200ms);
                ended = true;
            },
            asio::detached);
        // Two passes at start, each with its own check.
        ASSERT_TRUE(pump_until([&] {
            size_t checks = 0;
            for (const auto& r : backend.requests()) checks += r.method == "GET";
            return checks >= 2;
        }));
        settle();
        const auto requests = backend.requests();
        const auto& check = requests.at(0);
        EXPECT_EQ(check.target, "/api/auth/simple-session");
        EXPECT_TRUE(check.body.empty());
        bool auth = false;
        for (const auto& [k, v] : check.headers) auth |= k == "Authorization" && v == "Bearer tok";
        EXPECT_TRUE(auth);
        EXPECT_EQ(sent_rows(backend).size(), c.drains ? 1u : 0u);
        EXPECT_EQ(pending_heartbeats().empty(), c.drains);

        stop_all_background_services();
        clock_.advance(30s);
        ASSERT_TRUE(pump_until([&] { return ended; }));
        EXPECT_FALSE(is_loop_alive(Loop::Sync));
    }
}

// Drains that overlap take turns, so each row goes out once.
TEST_F(Drain, OverlappingDrainsSendEachRowOnce) {
    queue_heartbeats(3);
    queue_events(2);
    backend_.on("POST", "/api/ingest/heartbeat", Answer{.delay = 20ms});
    std::vector<PassResult> results;
    int done = 0;
    const auto run = [&](Drainer d) {
        asio::co_spawn(
            io_,
            [&, d]() -> utils::async::Task<void> {
                results.push_back(co_await drain_once(d));
                ++done;
            },
            asio::detached);
    };
    run(Drainer::QueueProcessing);
    run(Drainer::Sync);
    asio::co_spawn(
        io_,
        [&]() -> utils::async::Task<void> {
            PassResult r;
            r.events = co_await send_pending_events_batch(Drainer::ClockOut);
            results.push_back(r);
            ++done;
        },
        asio::detached);
    ASSERT_TRUE(pump_until([&] { return done == 3; }));
    EXPECT_EQ(sent_rows(backend_), concat({rows("hb", 0, 3), rows("ev", 0, 2)}));
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].heartbeats.sent, 3);
    EXPECT_EQ(results[0].events.sent, 2);
    EXPECT_EQ(results[1].heartbeats.sent + results[1].events.sent + results[2].events.sent, 0);
}

// Another process that drains this data folder holds the lock file there: the loops' drains and
// clock-out's batch skip, reading and sending nothing, and the file stays; once it is let go, the
// loop's next pass sends. (The sync command waits for it instead: see below.)
TEST_F(Drain, DrainsSkipWhileAnotherProcessHoldsTheFolderLock) {
    queue_heartbeats(1);
    queue_events(1);
    const auto path = home_.db_path().parent_path() / storage::database::kDrainLockFile;
    const int elsewhere = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(elsewhere, 0);
    ASSERT_EQ(::flock(elsewhere, LOCK_EX | LOCK_NB), 0);
    for (Drainer drainer : {Drainer::QueueProcessing, Drainer::Sync}) {
        const PassResult pass = run_task(drain_once(drainer));
        EXPECT_TRUE(pass.heartbeats.skipped && pass.events.skipped) << int(drainer);
    }
    EXPECT_TRUE(run_task(send_pending_events_batch(Drainer::ClockOut)).skipped);
    EXPECT_TRUE(run_task(send_pending_heartbeats_batch(Drainer::ClockOut)).skipped);
    ASSERT_TRUE(claim_loop(Loop::QueueProcessing));
    asio::co_spawn(io_, start_queue_processing_service(), asio::detached);
    settle();
    EXPECT_TRUE(backend_.requests().empty());
    EXPECT_EQ(pending_heartbeats(), std::vector<std::string>{"1/0"});
    EXPECT_EQ(pending_events(), std::vector<std::string>{"1/0"});
    EXPECT_TRUE(std::filesystem::exists(path));

    ::close(elsewhere);
    clock_.advance(10s);
    ASSERT_TRUE(requests_reach(2));
    EXPECT_EQ(sent_rows(backend_), (std::vector<std::string>{"hb:0", "ev:0"}));
    EXPECT_TRUE(pump_until([&] { return pending_events().empty(); }));
    stop_all_background_services();
    EXPECT_TRUE(std::filesystem::is_regular_file(path));
}

// The lock file is made like the database, whatever the umask: 0600 in the 0700 folder, and a
// file that others may read is made private. A link or a folder in its place is never followed,
// and what the link points to keeps its mode; it is no drain of another process either: the
// drain goes on under this process's lock, and says so once until the file can be opened again.
TEST_F(Drain, TheFolderLockFileIsPrivateAndNeverALink) {
    const auto dir = home_.db_path().parent_path();
    const auto path = dir / storage::database::kDrainLockFile;
    const auto elsewhere = home_.root() / "elsewhere";
    const auto mode = [](const std::filesystem::path& p) {
        struct stat st {};
        return ::lstat(p.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
    };
    struct Case {
        const char* label;
        std::function<void()> put;  // what lies in the lock file's place before the drain
        bool opens;
    } cases[] = {
        // Each file that cannot be opened comes after one that can: it is told once again.
        {"none", [] {}, true},
        {"a link",
         [&] {
             ASSERT_EQ(::close(::open(elsewhere.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644)), 0);
             std::filesystem::create_symlink(elsewhere, path);
         },
         false},
        {"a file others may read",
         [&] {
             ASSERT_EQ(::close(::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)), 0);
             ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
         },
         true},
        {"a dangling link", [&] { std::filesystem::create_symlink(dir / "nowhere", path); }, false},
        {"none again", [] {}, true},
        {"a folder", [&] { std::filesystem::create_directory(path); }, false},
    };
    const mode_t old_umask = ::umask(0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove_all(path);
        std::filesystem::remove(elsewhere);
        testing::query_rows("UPDATE heartbeat_queue SET processed = 1");
        c.put();
        testing::LogCapture capture;
        for (Drainer drainer : {Drainer::OnDemand, Drainer::QueueProcessing, Drainer::ClockOut}) {
            queue_heartbeats(1);
            const BatchResult batch = run_task(send_pending_heartbeats_batch(drainer));
            EXPECT_FALSE(batch.skipped);
            EXPECT_EQ(batch.sent, 1);
        }
        int told = 0;
        for (const auto& r : capture.records())
            told += r.rfind(
                        "[WARN] Cannot open the queue drain lock file, draining under this "
                        "process's lock only: ",
                        0) == 0;
        EXPECT_EQ(told, c.opens ? 0 : 1);
        EXPECT_EQ(mode(dir), 0700);
        if (c.opens) {
            EXPECT_EQ(mode(path), 0600);
        }
        if (std::filesystem::exists(elsewhere)) {
            EXPECT_EQ(mode(elsewhere), 0644);
        }
    }
    ::umask(old_umask);
    EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
}

// The sync command that finds another process draining this folder waits for it, up to 30 s,
// then drains, so its counts are true; a drain that never lets go is given up at the bound.
TEST_F(Drain, TheSyncCommandWaitsForAnotherProcessesDrain) {
    queue_heartbeats(1);
    queue_events(1);
    const auto path = home_.db_path().parent_path() / storage::database::kDrainLockFile;
    ASSERT_TRUE(storage::database::open_drain_lock_file());  // the file as a first drain left it
    std::optional<std::string> answer;
    const auto sync = [&] {
        answer.reset();
        asio::co_spawn(
            io_, [&]() -> utils::async::Task<void> { answer = co_await commands::trigger_sync(); },
            asio::detached);
        // It waits on the clock, not on the process.
        ASSERT_TRUE(pump_until([&] { return clock_.sleeping() == 1 || answer; }));
    };
    {
        testing::LockHolder elsewhere("flock", path);
        sync();
        for (int i = 0; i < 50; ++i) {
            clock_.advance(100ms);
            ASSERT_TRUE(pump_until([&] { return clock_.sleeping() == 1; }));
        }
        EXPECT_FALSE(answer);
        EXPECT_TRUE(backend_.requests().empty());
        elsewhere.release();
        clock_.advance(100ms);
        ASSERT_TRUE(pump_until([&] { return answer.has_value(); }));
        EXPECT_EQ(*answer, "Sync completed: 1 heartbeats, 1 events synced");
    }
    queue_heartbeats(1);
    testing::LockHolder elsewhere("flock", path);
    sync();
    clock_.advance(29900ms);
    ASSERT_TRUE(pump_until([&] { return clock_.sleeping() == 1; }));
    EXPECT_FALSE(answer);
    clock_.advance(100ms);
    ASSERT_TRUE(pump_until([&] { return answer.has_value(); }));
    EXPECT_EQ(*answer, "Sync completed: 0 heartbeats, 0 events synced");
    EXPECT_EQ(pending_heartbeats(), std::vector<std::string>{"2/0"});
    elsewhere.release();
}

// A row the backend accepted is never sent again while the database refuses its mark (another
// connection, in this process or another, holds the write lock; reads go on): the batch ends at
// that mark, which is written before the queue sends again; each refusal is logged, the sync
// command's too, and no other process drains meanwhile. The sync command waits out the busy
// time once, not once per row.
TEST_F(Drain, AnAcceptedRowIsNeverSentAgainWhileItsMarkIsRefused) {
    struct Holder {
        const char* label;
        std::function<std::function<void()>(const std::filesystem::path&)> hold;  // -> release
    } holders[] = {
        {"a second connection",
         [](const std::filesystem::path& db) -> std::function<void()> {
             sqlite3* conn = nullptr;
             EXPECT_EQ(sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READWRITE, nullptr),
                       SQLITE_OK);
             EXPECT_EQ(sqlite3_exec(conn, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
             return [conn] {
                 sqlite3_exec(conn, "COMMIT", nullptr, nullptr, nullptr);
                 sqlite3_close(conn);
             };
         }},
        {"a second process",
         [](const std::filesystem::path& db) -> std::function<void()> {
             auto holder = std::make_shared<testing::LockHolder>("write", db);
             return [holder] { holder->release(); };
         }},
    };
    constexpr int kRows = 30;
    const auto lock_file = home_.db_path().parent_path() / storage::database::kDrainLockFile;
    for (const auto& h : holders) {
        SCOPED_TRACE(h.label);
        const size_t before = backend_.requests().size();
        const int first = next_heartbeat_;
        queue_heartbeats(kRows / 2);
        queue_events(kRows / 2);
        testing::LogCapture capture;
        const auto release = h.hold(home_.db_path());

        const PassResult loop = run_task(drain_once(Drainer::QueueProcessing));
        EXPECT_EQ(loop.heartbeats.sent, 0);
        EXPECT_TRUE(loop.heartbeats.interrupted);
        EXPECT_EQ(backend_.requests().size() - before, 1u);
        EXPECT_EQ(testing::try_lock_elsewhere("try-flock", lock_file), "locked");

        const auto asked = std::chrono::steady_clock::now();
        const std::string answer = run_task(commands::trigger_sync());
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
        EXPECT_EQ(answer, "Sync completed: 0 heartbeats, 0 events synced");
        EXPECT_EQ(backend_.requests().size() - before, 1u);
        EXPECT_LT(took, 2.0 * storage::database::kBusyTimeoutMs / 1000);
        release();

        for (int pass = 0; pass < 10 && !(pending_heartbeats().empty() && pending_events().empty());
             ++pass)
            (void)run_task(drain_once(Drainer::QueueProcessing));
        EXPECT_TRUE(pending_heartbeats().empty());
        EXPECT_TRUE(pending_events().empty());
        EXPECT_EQ(testing::try_lock_elsewhere("try-flock", lock_file), "ok");

        std::map<std::string, int> seen;
        const auto requests = backend_.requests();
        for (size_t i = before; i < requests.size(); ++i) {
            const auto body = Json::parse(requests[i].body);
            ++seen[requests[i].path() == "/api/ingest/heartbeat"
                       ? "hb:" + body["n"].dump()
                       : "ev:" + body["events"][0]["data"]["n"].dump()];
        }
        int twice = 0;
        for (const auto& [row, count] : seen) twice += count > 1;
        EXPECT_EQ(seen.size(), size_t(kRows));
        EXPECT_EQ(twice, 0);
        EXPECT_EQ(seen.count("hb:" + std::to_string(first)), 1u);
        const auto records = capture.records();
        const auto has = [&](const std::string& line) {
            return std::find(records.begin(), records.end(), line) != records.end();
        };
        EXPECT_TRUE(has("[ERROR] Failed to mark heartbeat as processed: database is locked"));
        EXPECT_TRUE(has("[ERROR] Sync: Failed to mark queued heartbeat " +
                        std::to_string(first + 1) + " as processed: database is locked"));
        std::printf(
            "%s: %d queued rows, %zu accepted by the backend, %d twice; trigger_sync "
            "answered in %.1f s\n",
            h.label, kRows, requests.size() - before, twice, took);
    }
}

// The sync command leaves a failed row as it was and logs nothing; clock-out counts the
// failure and logs each row.
TEST_F(Drain, CommandBatchesTreatFailuresTheirOwnWay) {
    queue_events(3);
    backend_.on_sequence("POST", "/api/ingest/events",
                         {Answer{200}, Answer{500, "boom"}, Answer{200}});
    {
        testing::LogCapture capture;
        const BatchResult r = run_task(send_pending_events_batch(Drainer::OnDemand));
        EXPECT_EQ(r.sent, 2);
        EXPECT_TRUE(capture.lines().empty());
        EXPECT_EQ(pending_events(), std::vector<std::string>{"2/0"});
    }
    queue_events(2);
    backend_.on_sequence("POST", "/api/ingest/events", {Answer{500, "boom"}});
    testing::LogCapture capture;
    const BatchResult r = run_task(send_pending_events_batch(Drainer::ClockOut));
    EXPECT_EQ(r.sent, 2);
    EXPECT_EQ(capture.records(),
              (std::vector<std::string>{"[WARN] Clock out: Failed to send queued event 2: Event "
                                        "failed with status 500 Internal Server Error: boom",
                                        "[INFO] Clock out: Processed queued event 4",
                                        "[INFO] Clock out: Processed queued event 5"}));
    EXPECT_EQ(pending_events(), std::vector<std::string>{"2/1"});

    // Heartbeats of the sync command: counted when sent, untouched when refused.
    queue_heartbeats(2);
    backend_.on_sequence("POST", "/api/ingest/heartbeat", {Answer{500}});
    const BatchResult h = run_task(send_pending_heartbeats_batch(Drainer::OnDemand));
    EXPECT_EQ(h.sent, 1);
    EXPECT_EQ(pending_heartbeats(), std::vector<std::string>{"1/0"});
}

// Signed out: the loops read nothing and say nothing; a stop ends them at their next pass.
TEST_F(Drain, SignedOutLoopsIdleAndAStopEndsThem) {
    queue_heartbeats(1);
    state_->state.device_token.reset();
    testing::LogCapture capture;
    int ended = 0;
    for (Loop slot : {Loop::QueueProcessing, Loop::Sync}) ASSERT_TRUE(claim_loop(slot));
    const auto spawn = [&](utils::async::Task<void> loop) {
        asio::co_spawn(
            io_,
            [&, loop = std::move(loop)]() mutable -> utils::async::Task<void> {
                co_await std::move(loop);
                ++ended;
            },
            asio::detached);
    };
    spawn(start_queue_processing_service());
    spawn(start_sync_service());
    settle();
    clock_.advance(30s);
    settle();
    EXPECT_TRUE(backend_.requests().empty());
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_EQ(ended, 0);

    stop_all_background_services();
    clock_.advance(10s);
    ASSERT_TRUE(pump_until([&] { return ended == 1; }));  // the 10 s loop
    EXPECT_FALSE(is_loop_alive(Loop::QueueProcessing));
    EXPECT_TRUE(is_loop_alive(Loop::Sync));
    clock_.advance(20s);
    ASSERT_TRUE(pump_until([&] { return ended == 2; }));
    EXPECT_FALSE(is_loop_alive(Loop::Sync));
    EXPECT_EQ(pending_heartbeats(), std::vector<std::string>{"1/0"});
}

}  // namespace
}  // namespace pelorin_agent::sampling::drain
