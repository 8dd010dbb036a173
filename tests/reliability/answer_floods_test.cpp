// Every reader of backend answers meets a loopback server that floods it (a chunk line, a
// trailer or a head that never ends, the largest body its kind allows, bodies that run on) and
// must stay within 64 MB of the process's resting size, each time end through its own road and
// leave the process as it was. The peak is the kernel's high-water mark of the resident size,
// reset before each flood; one line of figures per reader. Floods that never stop sending
// (interim heads, chunk lines, a body always ready) must end each reader by its deadline.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <malloc.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <vector>

#include "api/answer_limits.hpp"
#include "api/app_rules.hpp"
#include "api/http.hpp"
#include "api/job_polling.hpp"
#include "api/uploads.hpp"
#include "commands/dispatcher.hpp"
#include "reliability/reliability_support.hpp"
#include "sampling/drain.hpp"
#include "sampling/senders.hpp"
#include "support/log_capture.hpp"

namespace pelorin_agent::testing {
namespace {

namespace limits = api::answer_limits;
using namespace std::chrono_literals;
using utils::json::Json;

constexpr std::uint64_t kMiB = 1u << 20;
// What an answer may add to the process at its peak.
constexpr std::uint64_t kAllowedGrowth = 64 * kMiB;
// ThreadSanitizer maps shadow memory beside every page the program touches, several times
// its size: the same answer shows four times as large or so. AddressSanitizer's red zones add
// little to blocks this large, and the test runs there without its quarantine (below), so the
// bound is the plain build's.
#if defined(__SANITIZE_THREAD__)
constexpr std::uint64_t kAllocatorFactor = 4;
#else
constexpr std::uint64_t kAllocatorFactor = 1;
#endif
// How much of a never-ending part the server writes before it gives up.
constexpr std::uint64_t kEndless = 256 * kMiB;

// A field of /proc/self/status in bytes.
std::uint64_t status_bytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1)) * 1024;
    ADD_FAILURE() << "no " << field << " in /proc/self/status";
    return 0;
}

// Gives freed memory back and starts a new high-water mark at the present resident size. The
// readers run on the test's own thread: glibc gives back all that is free in the main arena, but
// keeps the top of another thread's arena, which the next flood would then use unseen.
std::uint64_t reset_peak() {
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    return status_bytes("VmHWM");
}

template <class T>
T run_here(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.run();
    return future.get();
}

std::string mib(std::uint64_t bytes) {
    return fmt::format("{:.1f} MB", double(bytes) / double(kMiB));
}

struct Reader {
    std::string name;
    std::string method, path;
    int status;  // one under which the reader reads the body
    std::size_t limit;
    // How a body over the limit shows in the outcome: an error of the HTTP client, the missing
    // body text, or not at all (the reader reads no body, or hides the failure).
    enum class Refusal { Error, MissingText, Hidden } refusal;
    // Runs the reader to its end against `base`; what it answered and logged.
    std::function<std::string(const std::string& base)> run;
    // What the long bodies are a list of: the most memory for the fewest bytes, or for the
    // rules also the shortest rule that is taken.
    std::string entry = "{}";
    // How the refusal of a body over the limit reads.
    std::string too_large = "response body too large";
};

struct Flood {
    std::string name;
    std::function<Answer(const Reader&)> make;
    // The body is one the reader may take whole.
    bool allowed = false;
    // The body is one byte longer than the reader's limit.
    bool over_limit = false;
};

std::string status_line(int status) {
    return fmt::format("HTTP/1.1 {} X\r\n", status);
}

std::string head(int status, const std::string& fields) {
    return status_line(status) + fields + "\r\n";
}

// `[e,e,…,e]` of the reader's entry e, as long as fits in `size` bytes.
struct Entries {
    std::string entry;
    std::uint64_t count;  // of "e," before the last e
    Entries(std::string e, std::uint64_t at_most)
        : entry(std::move(e)), count((at_most - 2 - entry.size()) / (entry.size() + 1)) {}
    std::uint64_t size() const { return 2 + count * (entry.size() + 1) + entry.size(); }
};

Answer declared_body(const Reader& r, std::uint64_t size) {
    const Entries body(r.entry, size);
    return Answer{.raw = head(r.status, fmt::format("Content-Length: {}\r\n", body.size())) + "[",
                  .flood = r.entry + ",",
                  .flood_count = body.count,
                  .tail = r.entry + "]"};
}

// The same in chunks of 16384 entries and a last short one.
Answer chunked_body(const Reader& r, std::uint64_t size) {
    constexpr std::uint64_t kPerChunk = 16384;
    const Entries body(r.entry, size);
    const std::uint64_t chunks = body.count / kPerChunk;
    const std::uint64_t rest = body.count - chunks * kPerChunk;
    const std::string item = r.entry + ",";
    std::string unit = fmt::format("{:x}\r\n", item.size() * kPerChunk);
    for (std::uint64_t i = 0; i < kPerChunk; ++i) unit += item;
    unit += "\r\n";
    std::string tail = fmt::format("{:x}\r\n", item.size() * rest + r.entry.size() + 1);
    for (std::uint64_t i = 0; i < rest; ++i) tail += item;
    tail += r.entry + "]\r\n0\r\n\r\n";
    return Answer{.raw = head(r.status, "Transfer-Encoding: chunked\r\n") + "1\r\n[\r\n",
                  .flood = std::move(unit),
                  .flood_count = chunks,
                  .tail = std::move(tail)};
}

// One entry more than the limit holds.
std::uint64_t over(const Reader& r) {
    return r.limit + r.entry.size() + 1;
}

// Peers that never stop sending and never exceed a bound of the head: the reader must end by
// its deadline, most of them far sooner through the cap on interim heads or on an answer's bytes.
const std::vector<Flood>& endless_floods() {
    static const std::vector<Flood> all = {
        {"endless interim heads",
         [](const Reader&) {
             return Answer{.flood = "HTTP/1.1 100 Continue\r\n\r\n", .flood_count = kEndless};
         }},
        {"interim heads with short gaps",
         [](const Reader&) {
             return Answer{.flood = "HTTP/1.1 100 Continue\r\n\r\n",
                           .flood_count = kEndless,
                           .flood_gap = 20ms};
         }},
        {"one-byte chunks with long extensions",
         [](const Reader& r) {
             return Answer{.raw = head(r.status, "Transfer-Encoding: chunked\r\n"),
                           .flood = "1;e=" + std::string(60'000, 'e') + "\r\n[\r\n",
                           .flood_count = kEndless};
         }},
        {"endless body, always ready",
         [](const Reader& r) {
             return Answer{
                 .raw = head(r.status, "") + "[", .flood = "{},", .flood_count = kEndless};
         }},
    };
    return all;
}

const std::vector<Flood>& floods() {
    static const std::vector<Flood> all = {
        {"endless chunk extension",
         [](const Reader& r) {
             return Answer{.raw = head(r.status, "Transfer-Encoding: chunked\r\n") + "10;e=",
                           .flood = "a",
                           .flood_count = kEndless};
         }},
        {"endless trailer",
         [](const Reader& r) {
             return Answer{
                 .raw = head(r.status, "Transfer-Encoding: chunked\r\n") + "2\r\n{}\r\n0\r\nX-T: ",
                 .flood = "b",
                 .flood_count = kEndless};
         }},
        {"endless trailer fields",
         [](const Reader& r) {
             return Answer{
                 .raw = head(r.status, "Transfer-Encoding: chunked\r\n") + "2\r\n{}\r\n0\r\n",
                 .flood = "X-T: b\r\n",
                 .flood_count = kEndless / 8};
         }},
        {"endless head line",
         [](const Reader& r) {
             return Answer{
                 .raw = status_line(r.status) + "X-H: ", .flood = "c", .flood_count = kEndless};
         }},
        {"endless header fields",
         [](const Reader& r) {
             return Answer{
                 .raw = status_line(r.status), .flood = "X-F: 1\r\n", .flood_count = kEndless / 8};
         }},
        {"endless interim heads",
         [](const Reader&) {
             return Answer{.flood = "HTTP/1.1 100 Continue\r\n\r\n", .flood_count = 20'000};
         }},
        {"largest body allowed", [](const Reader& r) { return declared_body(r, r.limit); }, true},
        {"largest body allowed, chunked", [](const Reader& r) { return chunked_body(r, r.limit); },
         true},
        {"body over the limit", [](const Reader& r) { return declared_body(r, over(r)); }, false,
         true},
        {"body over the limit, chunked", [](const Reader& r) { return chunked_body(r, over(r)); },
         false, true},
        {"body declared far too long",
         [](const Reader& r) {
             return Answer{.raw = head(r.status, "Content-Length: 4294967296\r\n") + "[",
                           .flood = "{},",
                           .flood_count = kEndless / 3};
         }},
        {"endless chunked body",
         [](const Reader& r) {
             Answer a = chunked_body(r, kEndless);
             a.tail.clear();
             return a;
         }},
        {"endless body to the close",
         [](const Reader& r) {
             return Answer{
                 .raw = head(r.status, "") + "[", .flood = "{},", .flood_count = kEndless};
         }},
    };
    return all;
}

class AnswerFloods : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(storage::database::init()); }

    // What a reader meets on its way to the answer that floods it: a sign-in goes on to the
    // registration, an upload's ticket to the upload.
    void answer_the_way() {
        backend_.on("POST", "/api/auth/employee-login",
                    Answer{200, R"({"employee":{"id":"employee-1"}})"});
        backend_.on("POST", "/api/devices/employee-register", Answer{500});
        backend_.on(
            "POST", "/api/uploads/request",
            Answer{200, R"({"presignedUrl":")" + backend_.url() + R"(/upload","storageKey":"k"})"});
    }

    struct Answered {
        std::string text = "no answer";
        std::chrono::steady_clock::duration after{};  // since the first was dispatched
    };

    // Commands through the dispatcher side by side; their answers written out as the page
    // receives them.
    std::vector<Answered> commands(const std::vector<std::string>& names, Json args) {
        boost::asio::io_context io;
        std::vector<Answered> answered(names.size());
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < names.size(); ++i) {
            const bool handled = commands::dispatch_command(
                names[i], args, {state_, io.get_executor()},
                [&answered, i, start](Result<commands::OrderedJson> r) {
                    answered[i].text =
                        r ? utils::json::to_compact(*r) : "error: " + r.error().message();
                    answered[i].after = std::chrono::steady_clock::now() - start;
                });
            EXPECT_TRUE(handled) << names[i];
        }
        io.run();
        return answered;
    }

    std::string command(const std::string& name, Json args = Json::object()) {
        return commands({name}, std::move(args))[0].text;
    }

    template <class T>
    static std::string outcome(const Result<T>& r) {
        return r ? "ok" : "error: " + r.error().message();
    }

    std::vector<Reader> readers() {
        using R = Reader::Refusal;
        const auto login = [this](const std::string& base) {
            return command(
                "login",
                Json{{"request",
                      {{"email", "ada@example.com"}, {"password", "pw"}, {"server_url", base}}}});
        };
        return {
            {"sign-in", "POST", "/api/auth/employee-login", 200, limits::kSignIn, R::Error, login},
            {"sign-in refused", "POST", "/api/auth/employee-login", 400, limits::kRefusal,
             R::MissingText, login},
            {"registration", "POST", "/api/devices/employee-register", 200, limits::kRegistration,
             R::Error, login},
            {"registration refused", "POST", "/api/devices/employee-register", 400,
             limits::kRefusal, R::MissingText, login},
            {"token check", "GET", "/api/auth/simple-session", 200, limits::kRefusal, R::Hidden,
             [this](const std::string&) { return command("get_auth_status"); }},
            {"sync loop's token check", "GET", "/api/auth/simple-session", 200, limits::kRefusal,
             R::Hidden,
             [](const std::string&) {
                 const bool online = run_here(sampling::is_online(api::http::default_deadline()));
                 return std::string(online ? "online" : "offline");
             }},
            {"sessions", "GET", "/api/devices/sessions", 200, limits::kSessions, R::Hidden,
             [this](const std::string&) { return command("get_work_session"); }},
            {"recent sessions", "GET", "/api/employees/sessions/recent", 200,
             limits::kRecentSessions, R::Error,
             [this](const std::string&) { return command("get_recent_sessions"); }},
            {"rules", "GET", "/api/app-rules", 200, limits::kRules, R::Error,
             [this](const std::string&) { return command("sync_app_rules"); }, "{}",
             "rules answer too large"},
            {"rules, each taken", "GET", "/api/app-rules", 200, limits::kRules, R::Error,
             [this](const std::string&) { return command("sync_app_rules"); },
             R"(["","EXACT","","NEUTRAL",0,true,"",""])", "rules answer too large"},
            {"job poll", "GET", "/api/ingest/jobs", 200, limits::kJobs, R::Error,
             [](const std::string&) {
                 return outcome(run_here(api::job_polling::poll_jobs(std::nullopt)));
             }},
            {"job check", "GET", "/api/ingest/jobs", 200, limits::kJobs, R::Hidden,
             [this](const std::string&) { return command("check_pending_jobs"); }},
            {"upload answer", "POST", "/api/uploads/request", 200, limits::kUploadTicket, R::Error,
             [](const std::string&) {
                 return outcome(run_here(api::uploads::upload_screenshot("AAAA")));
             }},
            // The upload address is a third party's; its answer's body is never read.
            {"upload", "PUT", "/upload", 200, limits::kRefusal, R::Hidden,
             [](const std::string&) {
                 return outcome(run_here(api::uploads::upload_screenshot("AAAA")));
             }},
            {"heartbeat answer", "POST", "/api/ingest/heartbeat", 500, limits::kRefusal,
             R::MissingText,
             [](const std::string&) {
                 return outcome(
                     run_here(sampling::send_heartbeat_to_backend(Json{{"status", "active"}})));
             }},
            {"event answer", "POST", "/api/ingest/events", 500, limits::kRefusal, R::MissingText,
             [](const std::string&) {
                 return outcome(run_here(sampling::send_event_to_backend("app_focus", Json{})));
             }},
        };
    }

    void measure_every_flood();

    TempHome home_;
    FakeClock clock_{utils::clock::UtcTime{std::chrono::seconds{1741079702}}};
    FakeBackend backend_{{.record = false}};
    storage::AppStateHandle state_ = publish_session(backend_.url(), "tok");
};

// Each reader under each flood: the peak it adds, and whether it refused what it must.
void AnswerFloods::measure_every_flood() {
    const std::uint64_t allowed = kAllowedGrowth * kAllocatorFactor;
    for (const Reader& reader : readers()) {
        std::string figures;
        std::uint64_t worst = 0;
        answer_the_way();
        for (const Flood& flood : floods()) {
            SCOPED_TRACE(reader.name + ", " + flood.name);
            backend_.on(reader.method, reader.path, flood.make(reader));
            const std::uint64_t rest = reset_peak();
            std::string outcome;
            {
                LogCapture logs;
                outcome = reader.run(backend_.url());
                for (const auto& line : logs.records()) outcome += "\n" + line;
            }
            const std::uint64_t peak = status_bytes("VmHWM");
            const std::uint64_t growth = peak > rest ? peak - rest : 0;
            worst = std::max(worst, growth);
            EXPECT_LE(growth, allowed) << mib(growth);
            figures += fmt::format(", {} +{}", flood.name, mib(growth));

            const bool refused = outcome.find(reader.too_large) != std::string::npos;
            const bool shows_body =
                outcome.find("[" + reader.entry + "," + reader.entry + ",") != std::string::npos;
            if (flood.allowed || flood.over_limit) {
                if (reader.refusal == Reader::Refusal::Error) {
                    EXPECT_EQ(refused, flood.over_limit) << outcome.substr(0, 400);
                }
                if (reader.refusal == Reader::Refusal::MissingText) {
                    EXPECT_EQ(shows_body, flood.allowed) << outcome.substr(0, 400);
                }
            }
        }
        print_figures(
            fmt::format("answer floods: {}: worst +{}{}", reader.name, mib(worst), figures));
    }
}

TEST_F(AnswerFloods, NoAnswerTakesTheProcessMoreThan64MbAboveItsRestingSize) {
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer keeps freed memory aside (256 MB of it by default) before it reuses any, so
    // a peak would count what a reader freed as well as what it held, more or less of it as the
    // quarantine happened to be full. The measure runs in a child without a quarantine; the other
    // tests of these readers keep it, and with it the check for a use after free.
    const char* options = std::getenv("ASAN_OPTIONS");
    ::setenv("ASAN_OPTIONS",
             (std::string(options ? options : "") + ":quarantine_size_mb=0").c_str(), 1);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            measure_every_flood();
            std::exit(HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
#else
    measure_every_flood();
#endif
}

// The deadline is shortened; each flood is timed from the reader's start to its end.
TEST_F(AnswerFloods, EveryReaderEndsByItsDeadlineWhateverThePeerSends) {
    constexpr auto kDeadline = 2s;
    api::http::set_default_deadline_for_testing(kDeadline);
    const auto ms = [](std::chrono::steady_clock::duration d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    for (const Reader& reader : readers()) {
        std::string figures;
        answer_the_way();
        for (const Flood& flood : endless_floods()) {
            SCOPED_TRACE(reader.name + ", " + flood.name);
            backend_.on(reader.method, reader.path, flood.make(reader));
            const auto start = std::chrono::steady_clock::now();
            {
                LogCapture logs;
                reader.run(backend_.url());
            }
            const auto took = std::chrono::steady_clock::now() - start;
            EXPECT_LE(took, kDeadline + 1s) << ms(took) << " ms";
            figures += fmt::format(", {} {} ms", flood.name, ms(took));
        }
        print_figures(fmt::format("answer floods: deadline {} ms: {}{}", ms(kDeadline), reader.name,
                                  figures));
    }

    // The rules' readers wait on the manager's lock while a sync runs: they answer once it
    // has ended.
    const auto all = readers();
    const Reader& rules = *std::find_if(all.begin(), all.end(),
                                        [](const Reader& r) { return r.path == "/api/app-rules"; });
    for (const Flood& flood : endless_floods()) {
        SCOPED_TRACE("rules readers, " + flood.name);
        backend_.on("GET", "/api/app-rules", flood.make(rules));
        std::vector<Answered> answered;
        {
            LogCapture logs;
            answered = commands({"sync_app_rules", "get_rule_statistics", "get_app_rules"},
                                Json::object());
        }
        EXPECT_THAT(answered[0].text, ::testing::StartsWith("error: error reading response"));
        for (const Answered& a : answered) EXPECT_LE(a.after, kDeadline + 1s) << ms(a.after);
        EXPECT_THAT(answered[1].text, ::testing::HasSubstr("\"total_rules\":35"));
        EXPECT_THAT(answered[2].text, ::testing::StartsWith("["));
    }
    api::http::set_default_deadline_for_testing(30s);
}

}  // namespace
}  // namespace pelorin_agent::testing
