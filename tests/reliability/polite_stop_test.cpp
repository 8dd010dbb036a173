// SIGTERM and SIGINT while a drain sends queued rows: the program starts no other send, the send
// under way has its answer recorded when it comes within the runtime's grace, and the process
// ends by the grace with 128 + the signal's number; a second signal changes nothing. A restart
// on the same data folder then sends the rest: every row reaches the backend once. The backend
// sends the signal itself, at the moment each case names, and holds the answer back until the
// program has begun to stop. The same for each live send that the backend refuses within the
// grace: its outcome (the item queued, the clock record written) is there after the end. And a
// runner or a window program whose output nobody reads still ends by its grace, the window
// program with its refused heartbeat queued.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>

#include "reliability/reliability_support.hpp"
#include "storage/offline_queue.hpp"
#include "storage/secure_store.hpp"
#include "support/cli_runner.hpp"
#include "support/fake_desktop.hpp"
#include "support/keychain.hpp"
#include "support/process_state.hpp"
#include "support/sql.hpp"
#include "support/wait.hpp"
#include "utils/runtime.hpp"

extern char** environ;

namespace pelorin_agent::testing::polite_stop {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kRows = 15;
// The heartbeat whose send the stop catches.
constexpr int kCaught = 4;
// What the process's own end may add to the grace on a busy machine.
constexpr auto kEndingSlack = 1s;
constexpr const char* kStopping = "Stopping on SIG";

enum class When {
    AnswerAwaited,        // the signal comes while the program waits for the answer
    RightAfterTheAnswer,  // the signal comes once the answer is written
    AnswerNeverComes,     // the signal comes and the answer never does
};

struct StopCase {
    const char* name;
    int signal;
    When when;
    // Sent once the stop has begun, before the answer goes; 0: none.
    int second = 0;
};

// Names the case in the test's name and its messages.
void PrintTo(const StopCase& c, std::ostream* out) {
    *out << c.name;
}

std::string describe(When when) {
    switch (when) {
        case When::AnswerAwaited:
            return "while an answer is awaited";
        case When::RightAfterTheAnswer:
            return "right after an answer";
        case When::AnswerNeverComes:
            return "with an answer that never comes";
    }
    return "";
}

// The case's further signal, three times, each once its handler has run (or it has ended the
// process): only then may the answer go.
void send_second_signal(pid_t pid, const StopCase& c) {
    if (c.second == 0) return;
    for (int n = 0; n < 3 && !process_ending(pid); ++n) {
        ::kill(pid, c.second);
        EXPECT_TRUE(
            wait_until([&] { return !signal_pending(pid, c.second) || process_ending(pid); }));
    }
}

std::string describe(const StopCase& c) {
    std::string text = describe(c.when);
    if (c.second != 0) text += fmt::format(" and SIG{} during the stop", sigabbrev_np(c.second));
    return text;
}

// The heartbeat route: answers at once, and at the caught heartbeat sends the signal.
class StopAtASend {
  public:
    // From here on the kCaught-th heartbeat brings `signal` to `pid`.
    void arm(pid_t pid, int signal, When when) {
        std::lock_guard lock(mutex_);
        pid_ = pid;
        signal_ = signal;
        when_ = when;
        seen_ = 0;
    }
    // The program has begun its stop: the answer held back may go.
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }
    std::optional<Clock::time_point> signalled() {
        std::lock_guard lock(mutex_);
        return signalled_;
    }
    int heartbeats_seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

    Answer answer() {
        std::unique_lock lock(mutex_);
        if (++seen_ != kCaught || pid_ <= 0) return Answer{200};
        switch (when_) {
            case When::AnswerAwaited:
                send_signal();
                changed_.wait_for(lock, 30s, [this] { return released_; });
                return Answer{200};
            case When::RightAfterTheAnswer:
                return Answer{.status = 200, .after = [this] {
                                  std::lock_guard after_lock(mutex_);
                                  send_signal();
                              }};
            case When::AnswerNeverComes:
                send_signal();
                return Answer{.hang = true};
        }
        return Answer{200};
    }

  private:
    // Under mutex_.
    void send_signal() {
        signalled_ = Clock::now();
        ::kill(pid_, signal_);
        pid_ = -1;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    pid_t pid_ = -1;
    int signal_ = 0;
    When when_ = When::AnswerAwaited;
    int seen_ = 0;
    bool released_ = false;
    std::optional<Clock::time_point> signalled_;
};

class PoliteStop : public KeychainTest {
  protected:
    void SetUp() override {
        KeychainTest::SetUp();
        if (IsSkipped()) return;
        ASSERT_TRUE(storage::database::init());
        for (int n = 1; n <= kRows; ++n)
            ASSERT_TRUE(storage::offline_queue::queue_heartbeat({{"n", n}}));
        // What a sign-in reads of the device.
        desktop_.add_tool("scutil", "printf 'Ada Mac\\n'\n");
        desktop_.add_tool("sw_vers", "printf '14.2.1\\n'\n");
        backend_.on("POST", "/api/auth/employee-login", Answer{200, R"({"employee":{"id":"e1"}})"});
        backend_.on("POST", "/api/devices/employee-register",
                    Answer{200, R"({"device":{"id":"dev-1","token":"token-1"}})"});
        serve_the_services(backend_);
        backend_.on("POST", "/api/ingest/heartbeat",
                    [this](const RecordedRequest&) { return stop_.answer(); });
    }

    std::string login_line() const {
        return R"({"cmd":"login","args":{"request":{"email":"ada@example.com",)"
               R"("password":"pw","server_url":")" +
               backend_.url() + R"("}}})";
    }

    // How long the stopped process took to begin its end, from the signal: how long the system
    // then takes to take it down is not the program's.
    std::chrono::milliseconds time_to_end(pid_t pid) {
        EXPECT_TRUE(wait_until([&] { return process_ending(pid); }));
        const auto ended = Clock::now();
        const auto signalled = stop_.signalled();
        EXPECT_TRUE(signalled.has_value()) << "the caught send never came";
        return std::chrono::duration_cast<std::chrono::milliseconds>(ended -
                                                                     signalled.value_or(ended));
    }

    // The restart: a runner on the same data folder drains until nothing is pending. Then how
    // often each row reached the backend, over both runs.
    Delivery restart_and_drain() {
        Runner runner;
        EXPECT_TRUE(runner.started());
        EXPECT_TRUE(runner.call(login_line()).starts_with(R"({"ok":true)"));
        for (int pass = 0; pass < kRows && pending(stored_rows("heartbeat_queue")) > 0; ++pass) {
            EXPECT_TRUE(runner.call(R"({"cmd":"trigger_sync"})").starts_with(R"({"ok":true)"));
        }
        runner.close_stdin();
        EXPECT_EQ(runner.wait_for_exit(), 0);
        const auto rows = stored_rows("heartbeat_queue");
        EXPECT_EQ(pending(rows), 0);
        return compare(rows, received(backend_).heartbeats);
    }

    // The figures of one case; `sent_before` heartbeats reached the backend before the restart.
    void report(const std::string& program, const StopCase& c, int code,
                std::chrono::milliseconds took, int sent_before, const Delivery& d) {
        print_figures(fmt::format(
            "polite stop: the {} on SIG{} {}: {} of {} rows sent before it ended with {} after "
            "{} ms (grace {} ms); after a restart {} sent twice, {} lost",
            program, sigabbrev_np(c.signal), describe(c), sent_before, kRows, code, took.count(),
            utils::runtime::kShutdownGrace.count(), d.duplicated, d.lost));
    }

    TemporaryFilesOnTmpfs tmpfs_;
    TempHome home_;
    FakeDesktop desktop_;
    StopAtASend stop_;
    FakeBackend backend_;
};

class RunnerStop : public PoliteStop, public ::testing::WithParamInterface<StopCase> {};

TEST_P(RunnerStop, RecordsTheSendUnderWayAndEndsWithinTheGrace) {
    const StopCase& c = GetParam();
    int code = -1;
    std::chrono::milliseconds took{};
    {
        Runner runner;
        ASSERT_TRUE(runner.started());
        ASSERT_TRUE(runner.call(login_line()).starts_with(R"({"ok":true)"));
        stop_.arm(runner.pid(), c.signal, c.when);
        runner.send(R"({"cmd":"trigger_sync"})");
        if (c.when == When::AnswerAwaited) {
            EXPECT_TRUE(runner.wait_for_log(kStopping)) << "no orderly stop began";
            send_second_signal(runner.pid(), c);
        }
        stop_.release();
        took = time_to_end(runner.pid());
        // No answer comes after the stop, the command's included.
        code = runner.wait_for_exit(30s);
        if (!stop_.signalled()) {
            std::string output;
            for (const auto& line : runner.output()) output += line + "\n";
            ADD_FAILURE() << "the caught send never came; the runner wrote:\n" << output;
        }
    }
    const int sent_before = stop_.heartbeats_seen();
    EXPECT_EQ(code, 128 + c.signal);
    EXPECT_LT(took, utils::runtime::kShutdownGrace + kEndingSlack);
    // Right after an answer, the next send may have begun before the signal arrived.
    if (c.when != When::RightAfterTheAnswer) {
        EXPECT_EQ(sent_before, kCaught);
    }

    const Delivery d = restart_and_drain();
    EXPECT_EQ(d.lost, 0);
    // An answer that never came cannot be recorded: that row goes again.
    EXPECT_EQ(d.duplicated, c.when == When::AnswerNeverComes ? 1 : 0);
    report("runner", c, code, took, sent_before, d);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, RunnerStop,
    ::testing::Values(StopCase{"TermWhileAwaited", SIGTERM, When::AnswerAwaited},
                      StopCase{"IntWhileAwaited", SIGINT, When::AnswerAwaited},
                      StopCase{"TermRightAfter", SIGTERM, When::RightAfterTheAnswer},
                      StopCase{"IntRightAfter", SIGINT, When::RightAfterTheAnswer},
                      StopCase{"TermNoAnswer", SIGTERM, When::AnswerNeverComes},
                      StopCase{"TermThenInt", SIGTERM, When::AnswerAwaited, SIGINT},
                      StopCase{"IntThenTerm", SIGINT, When::AnswerAwaited, SIGTERM},
                      StopCase{"TermTwice", SIGTERM, When::AnswerAwaited, SIGTERM}),
    [](const auto& info) { return std::string(info.param.name); });

// Its answers fill a pipe that nobody reads, a small one, so that the runtime's thread waits in
// its write: SIGTERM still ends the runner by its grace.
TEST_F(PoliteStop, RunnerWithItsOutputUnreadEndsWithinTheGrace) {
    Runner runner;
    ASSERT_TRUE(runner.started());
    ASSERT_GE(::fcntl(runner.output_fd(), F_SETPIPE_SZ, 4096), 0) << strerror(errno);
    // Each answer gives its id back.
    const std::string request =
        R"({"cmd":"get_background_service_state","id":")" + std::string(1000, 'x') + R"("})";
    for (int n = 0; n < 10; ++n) runner.send(request);
    ASSERT_TRUE(wait_until([&] { return writing_to_a_full_pipe(runner.pid()); }));
    const auto signalled = Clock::now();
    ::kill(runner.pid(), SIGTERM);
    const bool ending = wait_until([&] { return process_ending(runner.pid()); },
                                   utils::runtime::kShutdownGrace + kEndingSlack + 5s);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled);
    EXPECT_TRUE(ending) << "still running " << took.count() << " ms after the signal";
    EXPECT_LT(took, utils::runtime::kShutdownGrace + kEndingSlack);
    const int code = runner.reap(30s);
    EXPECT_EQ(code, 128 + SIGTERM);
    print_figures(
        fmt::format("polite stop: the runner with its output unread, on SIGTERM: {} "
                    "after {} ms (grace {} ms)",
                    ending ? fmt::format("ended with {}", code) : "still running", took.count(),
                    utils::runtime::kShutdownGrace.count()));
}

// Each road to the backend that records what became of its send once the answer is read.
enum class Road { Heartbeat, AppFocus, IdleStart, IdleEnd, Wake, ClockIn, ClockOut };

struct LiveCase {
    const char* name;
    Road road;
    int status;  // the refusal
};

void PrintTo(const LiveCase& c, std::ostream* out) {
    *out << c.name;
}

// The body of the refusal comes this long after its head: the outcome is recorded only once it
// is read, well within the grace.
constexpr auto kBodyLate = 800ms;

// The heartbeat and events routes: everything is accepted but the one send the case catches,
// which brings SIGTERM to the program and is refused once the program has begun to stop.
class RefusalAtStop {
  public:
    using Catches = std::function<bool(const RecordedRequest&)>;

    // The first request that `catches` takes brings SIGTERM to `pid`; with no pid yet, it waits
    // for aim().
    void arm(pid_t pid, Catches catches, int status) {
        {
            std::lock_guard lock(mutex_);
            pid_ = pid;
            catches_ = std::move(catches);
            status_ = status;
        }
        changed_.notify_all();
    }
    void aim(pid_t pid) {
        {
            std::lock_guard lock(mutex_);
            pid_ = pid;
        }
        changed_.notify_all();
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }
    std::optional<Clock::time_point> signalled() {
        std::lock_guard lock(mutex_);
        return signalled_;
    }
    // The body of the request caught.
    std::string caught() {
        std::lock_guard lock(mutex_);
        return caught_;
    }

    Answer answer(const RecordedRequest& request) {
        std::unique_lock lock(mutex_);
        if (fired_ || !catches_ || !catches_(request)) return Answer{200};
        fired_ = true;
        caught_ = request.body;
        if (!changed_.wait_for(lock, 30s, [this] { return pid_ > 0; })) return Answer{200};
        signalled_ = Clock::now();
        ::kill(pid_, SIGTERM);
        changed_.wait_for(lock, 30s, [this] { return released_; });
        return Answer{.status = status_, .body = R"({"error":"not now"})", .body_delay = kBodyLate};
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    pid_t pid_ = -1;
    Catches catches_;
    int status_ = 0;
    bool fired_ = false;
    bool released_ = false;
    std::optional<Clock::time_point> signalled_;
    std::string caught_;
};

// The event that a request to the events route carries, if any.
std::optional<utils::json::Json> event_of(const RecordedRequest& request) {
    if (request.path() != "/api/ingest/events") return std::nullopt;
    const auto body = utils::json::parse(request.body);
    if (!body || !body->contains("events") || body->at("events").empty()) return std::nullopt;
    return body->at("events").at(0);
}

bool is_event(const RecordedRequest& request, const std::string& type,
              const char* reason = nullptr) {
    const auto event = event_of(request);
    if (!event || event->value("type", std::string()) != type) return false;
    return !reason ||
           event->value("data", utils::json::Json()).value("reason", std::string()) == reason;
}

// What the case's refusal leaves behind once the program has ended.
const char* kept_event(Road road) {
    switch (road) {
        case Road::AppFocus:
        case Road::ClockOut:
            return "app_focus";
        case Road::IdleStart:
            return "idle_start";
        case Road::IdleEnd:
        case Road::Wake:
            return "idle_end";
        default:
            return nullptr;
    }
}

class LiveSendStop : public KeychainTest, public ::testing::WithParamInterface<LiveCase> {
  protected:
    void SetUp() override {
        KeychainTest::SetUp();
        if (IsSkipped()) return;
        ASSERT_TRUE(storage::database::init());
        ::setenv("PELORIN_DEV_SHORT_INTERVALS", "1", 1);
        ::setenv("PELORIN_IDLE_THRESHOLD", "30", 1);
        desktop_.add_tool("scutil", "printf 'Ada Mac\\n'\n");
        desktop_.add_tool("sw_vers", "printf '14.2.1\\n'\n");
        desktop_.set_front_app("Editor", "com.example.editor");
        backend_.on("POST", "/api/auth/employee-login", Answer{200, R"({"employee":{"id":"e1"}})"});
        backend_.on("POST", "/api/devices/employee-register",
                    Answer{200, R"({"device":{"id":"dev-1","token":"token-1"}})"});
        serve_the_services(backend_);
        for (const char* path : {"/api/ingest/heartbeat", "/api/ingest/events"})
            backend_.on("POST", path,
                        [this](const RecordedRequest& r) { return refusal_.answer(r); });
    }
    void TearDown() override {
        ::unsetenv("PELORIN_DEV_SHORT_INTERVALS");
        ::unsetenv("PELORIN_IDLE_THRESHOLD");
        KeychainTest::TearDown();
    }

    std::string login_line() const {
        return R"({"cmd":"login","args":{"request":{"email":"ada@example.com",)"
               R"("password":"pw","server_url":")" +
               backend_.url() + R"("}}})";
    }

    // The idle loop's last check as the runner tells it ("null" before the first).
    static std::string last_idle_check(Runner& runner) {
        const auto answer =
            utils::json::parse(runner.call(R"({"cmd":"get_background_service_state"})"));
        if (!answer || !answer->contains("value")) return "none";
        return answer->at("value").value("last_idle_check", utils::json::Json()).dump();
    }
    // Until a whole check has read the idle time: the state it read is the one the loop holds.
    // The time is stamped at the loop's start and then by each check before it reads, so once
    // it has changed twice since first seen, the check before the latest one has ended.
    static void wait_for_a_whole_idle_check(Runner& runner) {
        std::string seen;
        EXPECT_TRUE(wait_until([&] {
            seen = last_idle_check(runner);
            return seen != "null" && seen != "none";
        }));
        for (int change = 0; change < 2; ++change) {
            const std::string before = seen;
            EXPECT_TRUE(wait_until([&] {
                seen = last_idle_check(runner);
                return seen != before;
            }));
        }
    }

    bool received_event(const std::string& type) const {
        for (const auto& r : backend_.requests())
            if (is_event(r, type)) return true;
        return false;
    }

    static RefusalAtStop::Catches catches(Road road) {
        switch (road) {
            case Road::Heartbeat:
                return [](const RecordedRequest& r) { return r.path() == "/api/ingest/heartbeat"; };
            case Road::AppFocus:
            case Road::ClockOut:
                return [](const RecordedRequest& r) { return is_event(r, "app_focus"); };
            case Road::IdleStart:
                return [](const RecordedRequest& r) { return is_event(r, "idle_start"); };
            case Road::IdleEnd:
                return [](const RecordedRequest& r) {
                    return is_event(r, "idle_end", "user_activity");
                };
            case Road::Wake:
                return
                    [](const RecordedRequest& r) { return is_event(r, "idle_end", "system_wake"); };
            case Road::ClockIn:
                return [](const RecordedRequest& r) { return is_event(r, "clock_in"); };
        }
        return {};
    }

    TemporaryFilesOnTmpfs tmpfs_;
    TempHome home_;
    FakeDesktop desktop_;
    RefusalAtStop refusal_;
    FakeBackend backend_;
};

TEST_P(LiveSendStop, RecordsTheRefusalThatComesWithinTheGrace) {
    const LiveCase& c = GetParam();
    if (c.road == Road::IdleEnd) desktop_.set_idle_seconds(100);
    int code = -1;
    std::chrono::milliseconds took{};
    std::vector<std::string> output;
    {
        Runner runner;
        ASSERT_TRUE(runner.started());
        ASSERT_TRUE(runner.call(login_line()).starts_with(R"({"ok":true)"));
        // The start-up task has looked: only the clock-in starts the services.
        ASSERT_TRUE(runner.wait_for_log("services will start after clock-in"));
        if (c.road != Road::ClockOut) refusal_.arm(runner.pid(), catches(c.road), c.status);
        if (c.road == Road::ClockIn)
            runner.send(R"({"cmd":"clock_in"})");
        else
            ASSERT_TRUE(runner.call(R"({"cmd":"clock_in"})").starts_with(R"({"ok":true)"));
        switch (c.road) {
            case Road::IdleStart:
            case Road::IdleEnd:
                wait_for_a_whole_idle_check(runner);
                desktop_.set_idle_seconds(c.road == Road::IdleStart ? 100 : 0);
                break;
            case Road::Wake: {
                // The machine asleep for longer than three idle checks.
                EXPECT_TRUE(wait_until([&] { return last_idle_check(runner) != "null"; }));
                ::kill(runner.pid(), SIGSTOP);
                std::this_thread::sleep_for(17s);
                ::kill(runner.pid(), SIGCONT);
                break;
            }
            case Road::ClockOut: {
                // The application session that clock-out's last event reports.
                EXPECT_TRUE(wait_until([&] { return received_event("app_focus"); }));
                // With no front application the focus loop sends nothing more: once it has
                // asked twice since (the heartbeat asks once in ten of its passes), the only
                // application event to come is clock-out's.
                desktop_.set_front_app(std::nullopt);
                const int asked = desktop_.runs("osascript");
                EXPECT_TRUE(wait_until([&] { return desktop_.runs("osascript") >= asked + 3; }));
                refusal_.arm(runner.pid(), catches(c.road), c.status);
                runner.send(R"({"cmd":"clock_out"})");
                break;
            }
            default:
                break;
        }
        EXPECT_TRUE(runner.wait_for_log(kStopping, 60s)) << "no orderly stop began";
        refusal_.release();
        EXPECT_TRUE(wait_until([&] { return process_ending(runner.pid()); }));
        const auto ended = Clock::now();
        const auto signalled = refusal_.signalled();
        EXPECT_TRUE(signalled.has_value()) << "the caught send never came";
        took = std::chrono::duration_cast<std::chrono::milliseconds>(ended -
                                                                     signalled.value_or(ended));
        code = runner.wait_for_exit(30s);
        output = runner.output();
    }
    EXPECT_EQ(code, 128 + SIGTERM);
    EXPECT_LT(took, utils::runtime::kShutdownGrace + kEndingSlack);

    const auto pending_events =
        query_rows("SELECT event_type FROM event_queue WHERE processed = 0 ORDER BY id");
    const auto heartbeats = pending(stored_rows("heartbeat_queue"));
    const auto open_sessions = query_rows("SELECT id FROM work_sessions WHERE is_active = 1");
    std::string outcome;
    if (c.road == Road::Heartbeat) {
        // A heartbeat that the stop kept from going is queued as well.
        EXPECT_GE(heartbeats, 1) << "the refused heartbeat is not queued";
        outcome = fmt::format("{} heartbeat queued", heartbeats);
    } else if (const char* type = kept_event(c.road)) {
        const auto kept = std::count(pending_events.begin(), pending_events.end(), type);
        EXPECT_GE(kept, 1) << "the refused " << type << " is not queued";
        outcome = fmt::format("{} {} queued", kept, type);
    }
    if (c.road == Road::ClockIn || c.road == Road::ClockOut) {
        EXPECT_TRUE(open_sessions.empty()) << "a work session is left open";
        outcome += fmt::format("{}{} work session open", outcome.empty() ? "" : ", ",
                               open_sessions.size());
    }
    if (HasFailure())
        for (const auto& line : output) std::printf("%s\n", line.c_str());
    print_figures(fmt::format(
        "polite stop: the runner's {} answered {} right after SIGTERM: {}; "
        "ended with {} after {} ms (grace {} ms)",
        c.name, c.status, outcome, code, took.count(), utils::runtime::kShutdownGrace.count()));
}

INSTANTIATE_TEST_SUITE_P(Refusals, LiveSendStop,
                         ::testing::Values(LiveCase{"Heartbeat503", Road::Heartbeat, 503},
                                           LiveCase{"Heartbeat400", Road::Heartbeat, 400},
                                           LiveCase{"AppFocus503", Road::AppFocus, 503},
                                           LiveCase{"IdleStart503", Road::IdleStart, 503},
                                           LiveCase{"IdleEnd503", Road::IdleEnd, 503},
                                           LiveCase{"Wake503", Road::Wake, 503},
                                           LiveCase{"ClockIn503", Road::ClockIn, 503},
                                           LiveCase{"ClockIn400", Road::ClockIn, 400},
                                           LiveCase{"ClockOut503", Road::ClockOut, 503}),
                         [](const auto& info) { return std::string(info.param.name); });

// The thread sanitizer's tree builds no desktop shell, and so no agent.
#if !defined(__SANITIZE_THREAD__)

// The agent with its window on a private X server, signed in from the keyring; its queue loop
// does the draining. Output goes to a file of the home.
class Agent {
  public:
    // Standard output on `output` when given, else in the log with standard error.
    explicit Agent(const std::filesystem::path& log, int output = -1) : log_(log) {
        const std::string path =
            (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "pelorin-agent")
                .string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (output >= 0) {
            posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0600);
        } else {
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0600);
            posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        }
        char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
        if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Agent() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

    pid_t pid() const { return pid_; }
    // It has ended and is not reaped yet.
    bool ended() const {
        siginfo_t info{};
        return ::waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == pid_;
    }
    std::string output() const {
        std::ifstream in(log_);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // Its exit code once it has ended within the limit, -1 otherwise.
    int wait_for_exit(std::chrono::milliseconds limit) {
        int status = 0;
        if (!wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit))
            return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    std::filesystem::path log_;
    pid_t pid_ = -1;
};

class AgentStop : public PoliteStop, public ::testing::WithParamInterface<StopCase> {};

TEST_P(AgentStop, RecordsTheSendUnderWayAndEndsWithinTheGrace) {
    const StopCase& c = GetParam();
    // The X server, not the fake tools, as the agent reads a desktop.
    ::unsetenv(platform::kToolsVariable);
    Xvfb display;
    ASSERT_TRUE(storage::secure_store::store_session_data(
        {"token-1", "ada@example.com", "dev-1", backend_.url(), "e1"}));
    int code = -1;
    std::chrono::milliseconds took{};
    std::string output;
    {
        Agent agent(home_.root() / "agent.log");
        ASSERT_GT(agent.pid(), 0);
        stop_.arm(agent.pid(), c.signal, c.when);
        // Its page restores the session; the queue loop's next pass drains.
        EXPECT_TRUE(wait_until(
            [&] { return agent.output().find(kStopping) != std::string::npos || agent.ended(); },
            60s))
            << agent.output();
        EXPECT_NE(agent.output().find(kStopping), std::string::npos) << "no orderly stop began";
        send_second_signal(agent.pid(), c);
        stop_.release();
        took = time_to_end(agent.pid());
        code = agent.wait_for_exit(30s);
        output = agent.output();
    }
    EXPECT_EQ(code, 128 + c.signal) << output;
    const int sent_before = stop_.heartbeats_seen();
    EXPECT_LT(took, utils::runtime::kShutdownGrace + kEndingSlack) << output;
    EXPECT_EQ(sent_before, kCaught);

    const Delivery d = restart_and_drain();
    EXPECT_EQ(d.lost, 0);
    EXPECT_EQ(d.duplicated, c.when == When::AnswerNeverComes ? 1 : 0);
    report("agent", c, code, took, sent_before, d);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, AgentStop,
    ::testing::Values(StopCase{"Term", SIGTERM, When::AnswerAwaited},
                      StopCase{"Int", SIGINT, When::AnswerAwaited},
                      StopCase{"TermNoAnswer", SIGTERM, When::AnswerNeverComes},
                      StopCase{"TermThenInt", SIGTERM, When::AnswerAwaited, SIGINT}),
    [](const auto& info) { return std::string(info.param.name); });

// Fills the pipe whose write end this is, and leaves that end blocking again, as a program
// that inherits it finds it.
size_t fill_the_pipe(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    const std::string chunk(512, 'x');
    size_t filled = 0;
    while (true) {
        const ssize_t n = ::write(fd, chunk.data(), chunk.size());
        if (n <= 0) break;
        filled += size_t(n);
    }
    ::fcntl(fd, F_SETFL, flags);
    return filled;
}

// The window program, signed in and clocked in, with its standard output a pipe that nobody
// reads and that is full from its start: its heartbeat, refused right after SIGTERM, is queued
// all the same, and it ends by its grace.
class WindowStop : public KeychainTest {
  protected:
    void SetUp() override {
        KeychainTest::SetUp();
        if (IsSkipped()) return;
        ::setenv("PELORIN_DEV_SHORT_INTERVALS", "1", 1);
        backend_.on("POST", "/api/auth/employee-login", Answer{200, R"({"employee":{"id":"e1"}})"});
        backend_.on("POST", "/api/devices/employee-register",
                    Answer{200, R"({"device":{"id":"dev-1","token":"token-1"}})"});
        serve_the_services(backend_);
        backend_.on("POST", "/api/ingest/heartbeat",
                    [this](const RecordedRequest& r) { return refusal_.answer(r); });
        {
            // What a sign-in reads of the device; the window program then reads the X server.
            FakeDesktop desktop;
            desktop.add_tool("scutil", "printf 'Ada Mac\\n'\n");
            desktop.add_tool("sw_vers", "printf '14.2.1\\n'\n");
            run_after_sign_in(backend_.url(),
                              {R"({"cmd":"accept_consent","args":{"version":"1.0.0"}})",
                               R"({"cmd":"clock_in"})"});
        }
        ASSERT_TRUE(storage::database::init());
    }
    void TearDown() override {
        ::unsetenv("PELORIN_DEV_SHORT_INTERVALS");
        KeychainTest::TearDown();
    }

    TemporaryFilesOnTmpfs tmpfs_;
    TempHome home_;
    RefusalAtStop refusal_;
    FakeBackend backend_;
};

TEST_F(WindowStop, WithItsOutputUnreadItRecordsTheRefusalAndEndsWithinTheGrace) {
    Xvfb display;
    int output[2];
    ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
    ASSERT_GE(::fcntl(output[1], F_SETPIPE_SZ, 4096), 0) << strerror(errno);
    const size_t filled = fill_the_pipe(output[1]);
    refusal_.arm(
        0, [](const RecordedRequest& r) { return r.path() == "/api/ingest/heartbeat"; }, 503);
    int code = -1;
    bool ending = false;
    // A thread of it waited in a write to the pipe when the signal came.
    bool blocked = false;
    std::chrono::milliseconds took{};
    std::string errors;
    {
        Agent agent(home_.root() / "agent.err", output[1]);
        ::close(output[1]);
        ASSERT_GT(agent.pid(), 0);
        refusal_.aim(agent.pid());
        EXPECT_TRUE(
            wait_until([&] { return refusal_.signalled().has_value() || agent.ended(); }, 180s))
            << "no heartbeat came";
        auto signalled = refusal_.signalled();
        if (!signalled) {
            // Stuck before its first send: whether a stop still ends it.
            signalled = Clock::now();
            ::kill(agent.pid(), SIGTERM);
        }
        blocked = writing_to_a_full_pipe(agent.pid());
        // The refusal goes once the signal has been taken.
        EXPECT_TRUE(wait_until(
            [&] { return !signal_pending(agent.pid(), SIGTERM) || process_ending(agent.pid()); }));
        refusal_.release();
        ending = wait_until([&] { return process_ending(agent.pid()); },
                            utils::runtime::kShutdownGrace + kEndingSlack + 5s);
        took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *signalled);
        code = agent.wait_for_exit(ending ? 30s : 0s);
        errors = agent.output();
    }
    int unread = 0;
    ::ioctl(output[0], FIONREAD, &unread);
    ::close(output[0]);
    EXPECT_EQ(size_t(unread), filled) << "the pipe was read";
    EXPECT_TRUE(ending) << "still running " << took.count() << " ms after the signal";
    EXPECT_EQ(code, 128 + SIGTERM) << errors;
    EXPECT_LT(took, utils::runtime::kShutdownGrace + kEndingSlack);

    const auto caught = utils::json::parse(refusal_.caught());
    EXPECT_TRUE(caught) << "no heartbeat came";
    const std::string key = caught ? item_key(*caught) : "";
    const auto rows = stored_rows("heartbeat_queue");
    const bool queued = caught && std::any_of(rows.begin(), rows.end(), [&](const StoredRow& row) {
                            return !row.processed && row.key == key;
                        });
    EXPECT_TRUE(queued) << "the refused heartbeat is not queued";
    EXPECT_FALSE(blocked) << "a thread waits in a write to standard output";
    print_figures(fmt::format(
        "polite stop: the window program with its output unread ({} bytes, full), its "
        "heartbeat refused right after SIGTERM: {}; {} thread in a write to the pipe; {} "
        "after {} ms (grace {} ms)",
        filled,
        queued   ? "queued"
        : caught ? "not queued"
                 : "never sent",
        blocked ? "a" : "no", ending ? fmt::format("ended with {}", code) : "still running",
        took.count(), utils::runtime::kShutdownGrace.count()));
}

#endif

}  // namespace
}  // namespace pelorin_agent::testing::polite_stop
