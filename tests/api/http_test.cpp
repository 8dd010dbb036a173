#include "api/http.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdlib>
#include <fstream>

#include "support/fake_backend.hpp"
#include "support/fake_clock.hpp"
#include "support/run_task.hpp"
#include "support/silent_listener.hpp"
#include "support/test_ca.hpp"
#include "support/tls_flood.hpp"
#include "support/wait.hpp"
#include "utils/json.hpp"

namespace pelorin_agent::api::http {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::closed_port;
using testing::FakeBackend;
using testing::run_task;
using Clock = std::chrono::steady_clock;

// Room for every body these tests send but those about the limit itself.
constexpr std::size_t kLimit = 1u << 20;

// What a request came to: the response (or error), its body as text, and how long both took.
struct Outcome {
    Result<Response> response;
    Result<std::string> text;
    std::chrono::milliseconds elapsed{0};
};

Task<Outcome> fetch_task(Client client, Request request, std::size_t limit) {
    const auto start = Clock::now();
    Outcome outcome;
    auto sending = client.send(std::move(request));
    outcome.response = co_await std::move(sending);
    if (outcome.response) {
        auto reading = outcome.response->text(limit);
        outcome.text = co_await std::move(reading);
    }
    outcome.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    co_return outcome;
}

Outcome fetch(Request request, ClientOptions options = {}, std::size_t limit = kLimit) {
    return run_task(fetch_task(Client(std::move(options)), std::move(request), limit));
}

Request get(std::string url, std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    Request request;
    request.url = std::move(url);
    request.timeout = timeout;
    return request;
}

// A client that trusts only the roots of this server (none for plain http).
template <class Server>
ClientOptions trusting(const Server& server, ClientOptions options = {}) {
    if (!server.ca_file().empty()) options.trusted_roots = server.ca_file();
    return options;
}

HttpErrorKind kind_of(const Error& error) {
    EXPECT_EQ(error.kind(), ErrorKind::Http);
    return error.http_kind();
}

// Sets one environment variable for the life of the object.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(HttpRequest, SendsExactlyTheGivenRequest) {
    FakeBackend backend;
    const std::string host = "127.0.0.1:" + std::to_string(backend.port());
    struct Case {
        Method method;
        std::string path;
        Headers headers;
        std::string body;
        std::string user_agent;
        std::string expected_head;
    };
    const std::string binary("\0\xff{}\r\n", 6);
    const std::vector<Case> cases = {
        {Method::Get,
         "/api/app-rules?since=1&x=%20y",
         {{"Authorization", "Bearer t0k"}},
         "",
         "Pelorin-Agent/1.0.0",
         "GET /api/app-rules?since=1&x=%20y HTTP/1.1\r\nHost: " + host +
             "\r\nUser-Agent: Pelorin-Agent/1.0.0\r\nAccept: */*\r\nAuthorization: Bearer "
             "t0k\r\n\r\n"},
        {Method::Post,
         "/api/auth/employee-login",
         {{"Content-Type", "application/json"}},
         R"({"a":1})",
         "",
         "POST /api/auth/employee-login HTTP/1.1\r\nHost: " + host +
             "\r\nAccept: */*\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n"},
        {Method::Post,
         "/empty",
         {},
         "",
         "",
         "POST /empty HTTP/1.1\r\nHost: " + host + "\r\nAccept: */*\r\nContent-Length: 0\r\n\r\n"},
        {Method::Put,
         "//upload/a%2Fb",
         {{"x-lower", "v"}, {"x-lower", "w"}},
         binary,
         "",
         "PUT //upload/a%2Fb HTTP/1.1\r\nHost: " + host +
             "\r\nAccept: */*\r\nx-lower: v\r\nx-lower: w\r\nContent-Length: 6\r\n\r\n"},
        {Method::Get,
         "",
         {{"Accept", "application/json"}, {"User-Agent", "mine"}},
         "",
         "ours",
         "GET / HTTP/1.1\r\nHost: " + host +
             "\r\nAccept: application/json\r\nUser-Agent: mine\r\n\r\n"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.expected_head);
        Request request = get(backend.url() + c.path);
        request.method = c.method;
        request.headers = c.headers;
        request.body = c.body;
        const Outcome outcome = fetch(request, {.user_agent = c.user_agent, .timeout = 2s});
        ASSERT_TRUE(outcome.response) << outcome.response.error().message();
        ASSERT_TRUE(backend.wait_for_requests(i + 1, 30s));
        const auto recorded = backend.requests().at(i);
        EXPECT_EQ(recorded.raw_head, c.expected_head);
        EXPECT_EQ(recorded.body, c.body);
    }
}

// Beast holds a field of up to 65533 bytes: that one goes out, a longer one is refused before
// anything is sent instead of throwing out of the client.
TEST(HttpRequest, LongestHeaderValueIsSentAndALongerOneRefused) {
    FakeBackend backend;
    backend.on("GET", "/a", Answer{.body = "ok"});
    Request longest = get(backend.url() + "/a", 5s);
    longest.headers = {{"Authorization", "Bearer " + std::string(65533 - 7, 't')}};
    const Outcome sent = fetch(longest);
    ASSERT_TRUE(sent.response) << sent.response.error().message();
    ASSERT_EQ(backend.requests().size(), 1u);
    EXPECT_EQ(backend.requests()[0].header("Authorization")->size(), 65533u);

    Request longer = longest;
    longer.headers[0].second += "t";
    const Outcome refused = fetch(longer);
    ASSERT_FALSE(refused.response);
    EXPECT_EQ(kind_of(refused.response.error()), HttpErrorKind::Other);
    EXPECT_EQ(refused.response.error().message(),
              "value of header Authorization too long to send (65534 bytes, at most 65533)");
    EXPECT_EQ(backend.requests().size(), 1u);
}

TEST(HttpRequest, PlainHttpToIpv6LoopbackIsAttempted) {
    // Nothing listens there: a connect failure, not a refusal, naming where it was aimed.
    const Outcome outcome = fetch(get("http://[::1]:" + std::to_string(closed_port()) + "/", 2s));
    ASSERT_FALSE(outcome.response);
    EXPECT_EQ(kind_of(outcome.response.error()), HttpErrorKind::Connect);
    EXPECT_NE(outcome.response.error().message().find("[::1]:"), std::string::npos);
}

TEST(HttpResponse, StatusesAreResponsesWithOurOwnReasonPhrase) {
    FakeBackend backend;
    struct Case {
        int status;
        std::string text;
    };
    for (const Case& c : std::vector<Case>{{200, "200 OK"},
                                           {401, "401 Unauthorized"},
                                           {500, "500 Internal Server Error"},
                                           {599, "599 <unknown status code>"}}) {
        SCOPED_TRACE(c.text);
        backend.on("GET", "/s", Answer{.status = c.status, .body = "body " + c.text});
        const Outcome outcome = fetch(get(backend.url() + "/s?ignored=1", 2s));
        ASSERT_TRUE(outcome.response) << outcome.response.error().message();
        EXPECT_EQ(outcome.response->status(), c.status);
        EXPECT_EQ(status_text(outcome.response->status()), c.text);
        EXPECT_EQ(std::to_string(c.status) + " " + std::string(outcome.response->reason()), c.text);
        ASSERT_TRUE(outcome.text);
        EXPECT_EQ(*outcome.text, "body " + c.text);
    }
}

TEST(HttpResponse, StatusLineWithoutReasonPhraseHasOurs) {
    FakeBackend backend;
    struct Case {
        std::string raw;
        int status;  // 0: refused as a bad answer
        std::string text;
    };
    const std::vector<Case> cases = {
        {"HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok", 200, "ok"},
        {"HTTP/1.0 401\r\n\r\nto the close", 401, "to the close"},
        {"HTTP/1.1 100\r\n\r\nHTTP/1.1 204\r\n\r\n", 204, ""},
        {"HTTP/1.1 599\r\nContent-Length: 0\r\n\r\n", 599, ""},
        {"HTTP/1.1 20\r\n\r\n", 0, ""},
        {"HTTP/1.1 2000\r\n\r\n", 0, ""},
        {"HTTP/1.1 200\n\n", 0, ""},
        {"HTTP/2.0 200\r\n\r\n", 0, ""},
        {"HTTP/1.1200\r\n\r\n", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw);
        backend.on("GET", "/r", Answer{.raw = c.raw});
        const Outcome outcome = fetch(get(backend.url() + "/r", 2s));
        if (c.status == 0) {
            ASSERT_FALSE(outcome.response);
            EXPECT_EQ(kind_of(outcome.response.error()), HttpErrorKind::Other);
            continue;
        }
        ASSERT_TRUE(outcome.response) << outcome.response.error().message();
        EXPECT_EQ(outcome.response->status(), c.status);
        EXPECT_EQ(outcome.response->reason(), reason_phrase(c.status));
        ASSERT_TRUE(outcome.text) << outcome.text.error().message();
        EXPECT_EQ(*outcome.text, c.text);
    }
}

TEST(HttpResponse, StatusTextTable) {
    EXPECT_EQ(status_text(404), "404 Not Found");
    EXPECT_EQ(status_text(226), "226 IM Used");
    EXPECT_EQ(status_text(418), "418 I'm a teapot");
    EXPECT_EQ(status_text(451), "451 Unavailable For Legal Reasons");
    EXPECT_EQ(status_text(511), "511 Network Authentication Required");
    for (int unknown : {0, 99, 104, 209, 306, 419, 427, 430, 509, 512, 999})
        EXPECT_EQ(reason_phrase(unknown), "<unknown status code>") << unknown;
}

TEST(HttpResponse, BodyForms) {
    FakeBackend backend;
    struct Case {
        std::string name;
        Answer answer;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"chunked",
         {.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                 "4\r\nWiki\r\n6\r\npedia \r\n0\r\n\r\n"},
         "Wikipedia "},
        {"to the close",
         {.raw = "HTTP/1.1 200 OK\r\nX-A: 1\r\n\r\nuntil the end"},
         "until the end"},
        {"invalid UTF-8",
         {.body = "a\xff"
                  "b"},
         "a\xEF\xBF\xBD"
         "b"},
        {"built chunked",
         {.body = "one chunk", .headers = {{"Transfer-Encoding", "chunked"}}},
         "one chunk"},
        {"no body", {.status = 204}, ""},
        {"after an interim head",
         {.raw = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfinal"},
         "final"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        backend.on("GET", "/b", c.answer);
        const Outcome outcome = fetch(get(backend.url() + "/b", 2s));
        ASSERT_TRUE(outcome.response) << outcome.response.error().message();
        ASSERT_TRUE(outcome.text) << outcome.text.error().message();
        EXPECT_EQ(*outcome.text, c.text);
    }
}

TEST(HttpResponse, HeadersJsonAndRepeatedReads) {
    FakeBackend backend;
    backend.on("GET", "/j",
               Answer{.body = R"({"b":[1,2],"a":"x"})",
                      .headers = {{"Content-Type", "application/json"}}});
    backend.on("GET", "/bad", Answer{.body = "{oops"});
    run_task([&]() -> Task<void> {
        Client client({.timeout = 2s});
        auto sending = client.send(get(backend.url() + "/j"));
        auto response = co_await std::move(sending);
        EXPECT_TRUE(response);
        if (!response) co_return;
        EXPECT_EQ(response->header("content-type"), "application/json");
        EXPECT_EQ(response->header("X-Missing"), std::nullopt);
        auto parsing = response->json(kLimit);
        auto json = co_await std::move(parsing);
        EXPECT_TRUE(json);
        if (json) {
            EXPECT_EQ((*json)["b"][1], 2);
        }
        auto again = response->bytes(kLimit);
        auto bytes = co_await std::move(again);
        EXPECT_TRUE(bytes);
        if (bytes) {
            EXPECT_EQ(*bytes, R"({"b":[1,2],"a":"x"})");
        }
        // A view looks at the body the response keeps, the same each time: nothing is copied.
        auto viewing = response->bytes_view(kLimit);
        auto view = co_await std::move(viewing);
        auto viewing_again = response->bytes_view(kLimit);
        auto view_again = co_await std::move(viewing_again);
        EXPECT_TRUE(view && view_again);
        if (view && view_again) {
            EXPECT_EQ(*view, R"({"b":[1,2],"a":"x"})");
            EXPECT_EQ(view->data(), view_again->data());
        }

        auto sending_bad = client.send(get(backend.url() + "/bad"));
        auto bad = co_await std::move(sending_bad);
        EXPECT_TRUE(bad);
        if (!bad) co_return;
        auto parsing_bad = bad->json(kLimit);
        auto bad_json = co_await std::move(parsing_bad);
        EXPECT_FALSE(bad_json);
        if (!bad_json) {
            EXPECT_EQ(bad_json.error().kind(), ErrorKind::Json);
        }

        const Response ready = Response::ready(204, {{"X-A", "1"}}, "known");
        auto reading_ready = ready.text(kLimit);
        auto ready_text = co_await std::move(reading_ready);
        EXPECT_EQ(ready.header("x-a"), "1");
        EXPECT_EQ(ready_text.ok() ? *ready_text : "", "known");
    }());
}

TEST(HttpResponse, RedirectIsReturnedNotFollowed) {
    FakeBackend backend;
    backend.on("GET", "/old",
               Answer{.status = 302, .headers = {{"Location", backend.url() + "/new"}}});
    backend.on("GET", "/new", Answer{.body = "moved"});
    const Outcome outcome = fetch(get(backend.url() + "/old", 2s));
    ASSERT_TRUE(outcome.response);
    EXPECT_EQ(outcome.response->status(), 302);
    EXPECT_EQ(outcome.response->header("Location"), backend.url() + "/new");
    EXPECT_EQ(backend.requests().size(), 1u);
}

TEST(HttpDeadline, CoversTheWholeExchangeIncludingTheBody) {
    FakeBackend backend;
    struct Case {
        std::string name;
        std::chrono::milliseconds head_delay, body_delay, timeout;
        HttpErrorKind send, text;  // None: succeeds
    };
    const std::vector<Case> cases = {
        {"late head", 1000ms, 0ms, 300ms, HttpErrorKind::Timeout, HttpErrorKind::None},
        {"late body", 0ms, 1000ms, 300ms, HttpErrorKind::None, HttpErrorKind::Timeout},
        // Each part alone is in time, together they are not: the deadline is absolute.
        {"late in sum", 200ms, 200ms, 300ms, HttpErrorKind::None, HttpErrorKind::Timeout},
        {"in time", 50ms, 50ms, 1000ms, HttpErrorKind::None, HttpErrorKind::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        backend.on("GET", "/slow",
                   Answer{.body = "late", .delay = c.head_delay, .body_delay = c.body_delay});
        const Outcome outcome = fetch(get(backend.url() + "/slow", c.timeout));
        if (c.send != HttpErrorKind::None) {
            ASSERT_FALSE(outcome.response);
            EXPECT_EQ(kind_of(outcome.response.error()), c.send);
        } else {
            ASSERT_TRUE(outcome.response) << outcome.response.error().message();
            if (c.text != HttpErrorKind::None) {
                ASSERT_FALSE(outcome.text);
                EXPECT_EQ(kind_of(outcome.text.error()), c.text);
            } else {
                ASSERT_TRUE(outcome.text);
                EXPECT_EQ(*outcome.text, "late");
            }
        }
        if (c.send != HttpErrorKind::None || c.text != HttpErrorKind::None) {
            EXPECT_LT(outcome.elapsed, c.timeout + 300ms);
        }
    }
}

TEST(HttpDeadline, ExpiringBeforeTheConnectionIsUpIsAConnectFailure) {
    const testing::SilentListener full(testing::SilentListener::Queue::Full);
    const testing::SilentListener open(testing::SilentListener::Queue::Open);
    struct Case {
        std::string name, url;
        HttpErrorKind kind;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"connect never completes", full.url(), HttpErrorKind::Connect,
         "error connecting: operation timed out"},
        {"TLS handshake never answered", open.url("https"), HttpErrorKind::Connect,
         "TLS handshake failed: operation timed out"},
        {"head never comes", open.url(), HttpErrorKind::Timeout,
         "error reading response: operation timed out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = fetch(get(c.url + "/", 300ms));
        ASSERT_FALSE(outcome.response);
        EXPECT_EQ(kind_of(outcome.response.error()), c.kind);
        EXPECT_THAT(outcome.response.error().message(), ::testing::StartsWith(c.message));
    }
}

TEST(HttpDeadline, RequestTimeoutOverridesTheClients) {
    FakeBackend backend;
    backend.on("GET", "/slow", Answer{.body = "ok", .delay = 400ms});
    const Outcome shorter = fetch(get(backend.url() + "/slow", 150ms), {.timeout = 5s});
    ASSERT_FALSE(shorter.response);
    EXPECT_EQ(kind_of(shorter.response.error()), HttpErrorKind::Timeout);
    EXPECT_LT(shorter.elapsed, 400ms);

    const Outcome longer = fetch(get(backend.url() + "/slow", 3s), {.timeout = 150ms});
    ASSERT_TRUE(longer.response) << longer.response.error().message();

    const Outcome client_only = fetch(get(backend.url() + "/slow"), {.timeout = 150ms});
    ASSERT_FALSE(client_only.response);
    EXPECT_EQ(kind_of(client_only.response.error()), HttpErrorKind::Timeout);
}

TEST(HttpDeadline, RequestsWithoutTimeoutHaveTheDefaultDeadline) {
    EXPECT_EQ(default_deadline(), 30s);
    FakeBackend backend;
    backend.on("GET", "/hang", Answer{.hang = true});
    set_default_deadline_for_testing(200ms);
    const Outcome hung = fetch(get(backend.url() + "/hang"));
    set_default_deadline_for_testing(30s);
    ASSERT_FALSE(hung.response);
    EXPECT_EQ(kind_of(hung.response.error()), HttpErrorKind::Timeout);
    EXPECT_LT(hung.elapsed, 1s);
}

TEST(HttpDeadline, HungServerHoldsNoThread) {
    FakeBackend backend;
    backend.on("GET", "/hang", Answer{.hang = true});
    boost::asio::io_context io;  // run by this thread alone
    std::vector<Result<Response>> results(20);
    const Client client;
    for (auto& slot : results)
        boost::asio::co_spawn(
            io,
            [&client, &slot, url = backend.url() + "/hang"]() -> Task<void> {
                auto sending = client.send(get(url, 200ms));
                slot = co_await std::move(sending);
            },
            [](std::exception_ptr e) {
                if (e) std::rethrow_exception(e);
            });
    const auto start = Clock::now();
    io.run();
    EXPECT_LT(Clock::now() - start, 800ms);
    for (const auto& result : results) {
        ASSERT_FALSE(result);
        EXPECT_EQ(kind_of(result.error()), HttpErrorKind::Timeout);
    }
    EXPECT_TRUE(backend.wait_for_requests(20, 30s));
}

// Beast's stream expiry cancels only a read that is waiting: from a peer that always has more
// ready, the request must still end by its deadline, over TLS as over plain http. The caps on
// interim heads and on the bytes of an answer end most floods far sooner.
TEST(HttpDeadline, HoldsWhileThePeerNeverStopsSending) {
    constexpr std::uint64_t kEndless = std::uint64_t(1) << 40;
    constexpr auto kDeadline = 1s, kCapDeadline = 30s;
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string long_extension = "1;e=" + std::string(60'000, 'e') + "\r\nb\r\n";
    const std::size_t unlimited = std::size_t(-1);
    struct Case {
        std::string name;
        Answer answer;
        std::size_t limit;
        std::string error;  // the start of the error text; none: the body "ok"
    };
    std::string five, six;
    for (int i = 0; i < 5; ++i) five += interim;
    six = five + interim;
    const std::vector<Case> cases = {
        {"endless interim heads", Answer{.flood = interim, .flood_count = kEndless}, kLimit,
         "error reading response: more than 5 interim responses"},
        {"interim heads with short gaps",
         Answer{.flood = interim, .flood_count = kEndless, .flood_gap = 20ms}, kLimit,
         "error reading response: more than 5 interim responses"},
        {"five interim heads", Answer{.raw = five + ok}, kLimit, ""},
        {"six interim heads", Answer{.raw = six + ok}, kLimit,
         "error reading response: more than 5 interim responses"},
        {"one-byte chunks with long extensions",
         Answer{.raw = chunked, .flood = long_extension, .flood_count = kEndless}, kLimit,
         "error reading response body: response body too large"},
        {"one-byte chunks with long extensions, no limit",
         Answer{.raw = chunked, .flood = long_extension, .flood_count = kEndless}, unlimited,
         "error reading response body: operation timed out"},
        {"endless body",
         Answer{.raw = "HTTP/1.1 200 OK\r\n\r\n", .flood = "b", .flood_count = kEndless}, kLimit,
         "error reading response body: response body too large"},
    };
    for (const bool tls : {false, true}) {
        FakeBackend backend({.tls = tls, .record = false});
        for (const Case& c : cases) {
            SCOPED_TRACE((tls ? "https, " : "http, ") + c.name);
            backend.on("GET", "/flood", c.answer);
            // A cap must end its flood whatever the machine's speed: its request has a deadline
            // that only a flood the cap missed reaches.
            const bool timed_out = c.error.ends_with("timed out");
            const auto deadline = timed_out ? kDeadline : kCapDeadline;
            const Outcome outcome =
                fetch(get(backend.url() + "/flood", deadline), trusting(backend), c.limit);
            EXPECT_LT(outcome.elapsed, deadline + 1s);
            const Result<std::string> text =
                outcome.response ? outcome.text : Result<std::string>(outcome.response.error());
            if (c.error.empty()) {
                EXPECT_EQ(text.ok() ? *text : text.error().message(), "ok");
                continue;
            }
            ASSERT_FALSE(text);
            EXPECT_THAT(text.error().message(), ::testing::StartsWith(c.error));
            EXPECT_EQ(kind_of(text.error()),
                      timed_out ? HttpErrorKind::Timeout : HttpErrorKind::Other);
        }
    }
}

// OpenSSL reads on by itself over records that carry nothing for its caller (session tickets,
// key updates): while a server keeps sending them no read of ours completes, and the stream's
// own timer is cancelled at every socket read. The deadline must end the request all the same,
// wherever in the exchange the records begin.
TEST(HttpDeadline, HoldsWhileTheTlsLayerReadsRecordsWithoutData) {
    using Start = testing::TlsFloodServer::Start;
    using Records = testing::TlsFloodServer::Records;
    constexpr auto kDeadline = 2s;
    struct Case {
        std::string name;
        Start start;
        Records records;
        std::string error;
    };
    const std::string head = "error reading response: operation timed out";
    const std::string body = "error reading response body: operation timed out";
    const std::vector<Case> cases = {
        {"tickets after the handshake", Start::AfterHandshake, Records::Tickets, head},
        {"tickets before the head", Start::BeforeHead, Records::Tickets, head},
        {"tickets in the head", Start::InHead, Records::Tickets, head},
        {"tickets in the body", Start::InBody, Records::Tickets, body},
        {"key updates before the head", Start::BeforeHead, Records::KeyUpdates, head},
        {"key updates in the body", Start::InBody, Records::KeyUpdates, body},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Long enough to show a request that outlives its deadline, short enough not to wait.
        testing::TlsFloodServer server({.start = c.start, .records = c.records, .bound = 10s});
        Request request = get(server.url() + "/flood", kDeadline);
        request.method = Method::Post;
        request.body = "payload";
        // On one thread, as the agent's runtime runs: no other thread polls the timers while
        // this one goes from one completed read to the next.
        const Outcome outcome = run_task(fetch_task(Client(trusting(server)), request, kLimit), 1);
        // Well short of the flood's 10 s, with room for a sanitized build on a loaded machine
        // (one second over was seen there).
        EXPECT_LT(outcome.elapsed, kDeadline + 3s);
        EXPECT_GT(server.records_sent(), 0u);
        const Result<std::string> text =
            outcome.response ? outcome.text : Result<std::string>(outcome.response.error());
        ASSERT_FALSE(text);
        EXPECT_THAT(text.error().message(), ::testing::StartsWith(c.error));
        EXPECT_EQ(kind_of(text.error()), HttpErrorKind::Timeout);
    }
}

TEST(HttpErrors, TransportFailuresAreSorted) {
    FakeBackend backend;
    backend.on("GET", "/close", Answer{.close = true});
    backend.on("GET", "/garbage", Answer{.raw = "garbage\r\n\r\n"});
    const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port());

    Request refused = get(closed + "/x", 2s);
    refused.headers = {{"Authorization", "Bearer secret-token"}};
    const Outcome outcome = fetch(refused);
    ASSERT_FALSE(outcome.response);
    EXPECT_EQ(kind_of(outcome.response.error()), HttpErrorKind::Connect);
    const std::string& message = outcome.response.error().message();
    EXPECT_NE(message.find("connection refused"), std::string::npos) << message;
    EXPECT_NE(message.find(closed.substr(7)), std::string::npos) << message;
    EXPECT_EQ(message.find("secret-token"), std::string::npos) << message;

    for (const char* path : {"/close", "/garbage"}) {
        SCOPED_TRACE(path);
        const Outcome failed = fetch(get(backend.url() + path, 2s));
        ASSERT_FALSE(failed.response);
        EXPECT_EQ(kind_of(failed.response.error()), HttpErrorKind::Other);
    }
}

// A server that refuses a request at once and closes without reading the rest of its body
// resets the connection while the client still sends: the answer it sent first is the outcome.
TEST(HttpErrors, AnswerSentBeforeTheBodyWasReadIsTheOutcome) {
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        FakeBackend backend({.tls = tls, .body_limit = 1024, .drain_refused = false});
        Request request = get(backend.url() + "/upload", 10s);
        request.method = Method::Put;
        request.body = std::string(32u << 20, 'j');
        const Outcome outcome = fetch(request, trusting(backend));
        ASSERT_TRUE(outcome.response) << outcome.response.error().message();
        EXPECT_EQ(outcome.response->status(), 413);
        EXPECT_EQ(outcome.text.ok() ? *outcome.text : outcome.text.error().message(),
                  "request body too large");
    }
}

TEST(HttpErrors, BodyCutShortIsAnOtherError) {
    FakeBackend backend;
    backend.on("GET", "/cut", Answer{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"});
    const Outcome outcome = fetch(get(backend.url() + "/cut", 2s));
    ASSERT_TRUE(outcome.response);
    ASSERT_FALSE(outcome.text);
    EXPECT_EQ(kind_of(outcome.text.error()), HttpErrorKind::Other);
}

TEST(HttpLimits, EveryPartOfAnAnswerIsBounded) {
    FakeBackend backend;
    constexpr std::size_t body_limit = 1000;
    const std::string over_head(70'000, 'h'), under_head(60'000, 'h');
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string at_limit(body_limit, 'b');
    std::string many_extensions;
    for (int i = 0; i < 8; ++i) many_extensions += "1;e=" + std::string(10'000, 'e') + "\r\nb\r\n";
    struct Case {
        std::string name, raw;
        std::string error;  // of the head, "body: …" of the body, "" when both are read
        std::string body = "";
    };
    const std::vector<Case> cases = {
        {"head over 64 KB", "HTTP/1.1 200 OK\r\nX-H: " + over_head + "\r\n\r\n",
         "response head too large"},
        {"head under 64 KB",
         "HTTP/1.1 200 OK\r\nX-H: " + under_head + "\r\nContent-Length: 2\r\n\r\nok", "", "ok"},
        {"chunk extension over 64 KB", chunked + "2;e=" + over_head + "\r\nok\r\n0\r\n\r\n",
         "body: response chunk line or trailer too large"},
        {"chunk extension under 64 KB", chunked + "2;e=" + under_head + "\r\nok\r\n0\r\n\r\n", "",
         "ok"},
        {"trailer over 64 KB", chunked + "2\r\nok\r\n0\r\nX-T: " + over_head + "\r\n\r\n",
         "body: response chunk line or trailer too large"},
        {"trailer under 64 KB", chunked + "2\r\nok\r\n0\r\nX-T: " + under_head + "\r\n\r\n", "",
         "ok"},
        {"body at the limit",
         fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", body_limit) + at_limit, "",
         at_limit},
        {"body over the limit",
         fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", body_limit + 1) + at_limit +
             "b",
         "body: response body too large"},
        {"chunked body at the limit",
         chunked + fmt::format("{:x}\r\n", body_limit - 1) + at_limit.substr(1) +
             "\r\n1\r\nb\r\n0\r\n\r\n",
         "", at_limit},
        {"chunked body over the limit",
         chunked + fmt::format("{:x}\r\n", body_limit) + at_limit + "\r\n1\r\nb\r\n0\r\n\r\n",
         "body: response body too large"},
        // The chunk lines count with the body: each alone is allowed, together they are not.
        {"chunk extensions over the limit in sum", chunked + many_extensions + "0\r\n\r\n",
         "body: response body too large"},
        {"chunk extensions within the limit in sum",
         chunked + many_extensions.substr(0, many_extensions.size() / 2) + "0\r\n\r\n", "",
         std::string(4, 'b')},
        {"body to the close at the limit", "HTTP/1.1 200 OK\r\n\r\n" + at_limit, "", at_limit},
        {"body to the close over the limit", "HTTP/1.1 200 OK\r\n\r\n" + at_limit + "b",
         "body: response body too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        backend.on("GET", "/a", Answer{.raw = c.raw});
        const Outcome outcome = fetch(get(backend.url() + "/a", 5s), {}, body_limit);
        if (!c.error.empty() && !c.error.starts_with("body: ")) {
            ASSERT_FALSE(outcome.response);
            EXPECT_EQ(kind_of(outcome.response.error()), HttpErrorKind::Other);
            EXPECT_THAT(outcome.response.error().message(), ::testing::HasSubstr(c.error));
            continue;
        }
        ASSERT_TRUE(outcome.response) << outcome.response.error().message();
        if (c.error.empty()) {
            ASSERT_TRUE(outcome.text) << outcome.text.error().message();
            EXPECT_EQ(*outcome.text, c.body);
        } else {
            ASSERT_FALSE(outcome.text);
            EXPECT_EQ(kind_of(outcome.text.error()), HttpErrorKind::Other);
            EXPECT_THAT(outcome.text.error().message(),
                        ::testing::StartsWith("error reading response body: " + c.error.substr(6)));
        }
    }
}

// The length a head announces is the body's business: the head and its status still arrive, and
// a body longer than the reader takes is refused without a byte of it read (here it would never
// come: the server stops after the head, and reading it would end as a cut-off body instead).
TEST(HttpLimits, AnnouncedLongBodyIsRefusedUnreadAfterItsStatus) {
    FakeBackend backend;
    backend.on(
        "GET", "/big",
        Answer{.raw = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4294967296\r\n\r\n"});
    run_task([&]() -> Task<void> {
        Client client({.timeout = 5s});
        auto sending = client.send(get(backend.url() + "/big"));
        auto response = co_await std::move(sending);
        EXPECT_TRUE(response);
        if (!response) co_return;
        EXPECT_EQ(response->status(), 500);
        auto reading = response->text(64u << 10);
        auto text = co_await std::move(reading);
        EXPECT_FALSE(text);
        if (!text) {
            EXPECT_EQ(text.error().message(),
                      "error reading response body: response body too large (" +
                          backend.url().substr(7) + ")");
        }
        // The outcome stays, whatever a later reader allows.
        auto again = response->bytes(std::size_t(-1));
        auto bytes = co_await std::move(again);
        EXPECT_FALSE(bytes);
    }());
}

TEST(HttpErrors, UnsafeRequestsAreRefusedBeforeSending) {
    FakeBackend backend;
    struct Case {
        std::string name, url;
        Headers headers;
    };
    const std::string base = backend.url();
    const std::vector<Case> cases = {
        {"plain http to another host", "http://example.invalid/", {}},
        {"plain http to a private address",
         "http://10.0.0.1:" + std::to_string(backend.port()),
         {}},
        {"another scheme", "ftp://127.0.0.1/", {}},
        {"not a URL", "not a url", {}},
        {"no host", "http:///path", {}},
        {"a host that ends in a number",
         "http://127.1:" + std::to_string(backend.port()) + "/",
         {}},
        {"a second port", base + ":80/", {}},
        {"user information", "http://me:pw@127.0.0.1:" + std::to_string(backend.port()), {}},
        {"control character in the path", base + "/a\x01z", {}},
        {"line break in the query", base + "/a?b=\r\nX-Injected: 1", {}},
        {"line break in a header value", base + "/a", {{"Authorization", "Bearer x\r\nX-I: 1"}}},
        {"DEL in a header value", base + "/a", {{"X-A", "a\x7f"}}},
        {"blank in a header name", base + "/a", {{"Bad Name", "v"}}},
        {"header of the client", base + "/a", {{"Content-Length", "5"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Request request = get(c.url, 2s);
        request.headers = c.headers;
        const Outcome outcome = fetch(request);
        ASSERT_FALSE(outcome.response);
        EXPECT_EQ(kind_of(outcome.response.error()), HttpErrorKind::Other);
        EXPECT_EQ(outcome.response.error().message().find("Bearer"), std::string::npos);
    }
    EXPECT_TRUE(backend.requests().empty());
}

// A name that begins like an IPv4 address is that name: the request goes to the port its text
// names on the address the name resolves to (here loopback, through the tests' own look-up),
// with the name in Host, SNI and the certificate check. Over plain http such a name is no
// loopback host and nothing is sent.
TEST(HttpAddress, ANameThatBeginsLikeAnAddressReachesItsOwnHostAndPort) {
    const std::string named = "127.0.0.1.nip.io";
    FakeBackend backend({.tls = true, .certificate_names = "DNS:" + named});
    backend.on("GET", "/a", Answer{.body = "reached"});
    ClientOptions options = trusting(backend);
    options.known_hosts = {{named, "127.0.0.1"}};
    const std::string port = std::to_string(backend.port());

    const Outcome reached = fetch(get("https://" + named + ":" + port + "/a?b=1", 5s), options);
    ASSERT_TRUE(reached.response) << reached.response.error().message();
    EXPECT_EQ(reached.text.ok() ? *reached.text : "", "reached");
    ASSERT_EQ(backend.requests().size(), 1u);
    EXPECT_EQ(backend.requests()[0].target, "/a?b=1");
    EXPECT_EQ(backend.requests()[0].header("Host"), named + ":" + port);

    const Outcome plain = fetch(get("http://" + named + ":" + port + "/a", 5s), options);
    ASSERT_FALSE(plain.response);
    EXPECT_EQ(plain.response.error().message(),
              "plain http is sent only to a loopback host, not to " + named + ":" + port);
    EXPECT_EQ(backend.requests().size(), 1u);
}

TEST(HttpAddress, LocalhostIsReachedOnThePortItsTextNames) {
    FakeBackend backend;
    backend.on("POST", "/in", Answer{.status = 201});
    Request request = get("http://LOCALHOST:" + std::to_string(backend.port()) + "/in?x", 5s);
    request.method = Method::Post;
    request.body = "sealed";
    const Outcome outcome = fetch(request);
    ASSERT_TRUE(outcome.response) << outcome.response.error().message();
    EXPECT_EQ(outcome.response->status(), 201);
    ASSERT_EQ(backend.requests().size(), 1u);
    EXPECT_EQ(backend.requests()[0].target, "/in?x");
    EXPECT_EQ(backend.requests()[0].body, "sealed");
}

TEST(HttpTls, VerifiesTheServerAgainstTheTrustedRoots) {
    FakeBackend backend({.tls = true});
    backend.on("POST", "/secure", Answer{.status = 201, .body = "over TLS"});
    const std::string localhost = "https://localhost:" + std::to_string(backend.port());
    Request request = get(backend.url() + "/secure", 3s);
    request.method = Method::Post;
    request.body = "sealed";

    {
        for (const std::string& base : {backend.url(), localhost}) {
            SCOPED_TRACE(base);
            request.url = base + "/secure";
            const Outcome outcome = fetch(request, trusting(backend));
            ASSERT_TRUE(outcome.response) << outcome.response.error().message();
            EXPECT_EQ(outcome.response->status(), 201);
            EXPECT_EQ(outcome.text.ok() ? *outcome.text : "", "over TLS");
        }
        ASSERT_EQ(backend.requests().size(), 2u);
        EXPECT_EQ(backend.requests()[1].body, "sealed");
    }
    {
        const testing::TestCa other;
        request.url = backend.url() + "/secure";
        const Outcome outcome = fetch(request, {.trusted_roots = other.ca_file()});
        ASSERT_FALSE(outcome.response);
        EXPECT_EQ(kind_of(outcome.response.error()), HttpErrorKind::Connect);
        EXPECT_EQ(backend.requests().size(), 2u);
    }
}

TEST(HttpTls, RefusesACertificateForAnotherName) {
    FakeBackend backend({.tls = true, .certificate_names = "DNS:elsewhere.example"});
    const Outcome outcome = fetch(get(backend.url() + "/", 3s), trusting(backend));
    ASSERT_FALSE(outcome.response);
    EXPECT_EQ(kind_of(outcome.response.error()), HttpErrorKind::Connect);
    EXPECT_TRUE(backend.requests().empty());
}

// Requests one after the other in one io_context, each through a new client as the program makes
// them, with their bodies read.
Task<std::vector<Outcome>> fetch_in_turn(std::vector<Request> requests, ClientOptions options) {
    std::vector<Outcome> outcomes;
    for (Request& request : requests) {
        auto fetching = fetch_task(Client(options), std::move(request), kLimit);
        outcomes.push_back(co_await std::move(fetching));
    }
    co_return outcomes;
}

Task<void> fetch_into(std::vector<Outcome>* outcomes, std::vector<Request> requests,
                      ClientOptions options) {
    auto fetching = fetch_in_turn(std::move(requests), std::move(options));
    *outcomes = co_await std::move(fetching);
}

std::string text_of(const Outcome& outcome) {
    if (!outcome.response) return outcome.response.error().message();
    return outcome.text.ok() ? *outcome.text : outcome.text.error().message();
}

Request post(std::string url, std::string body) {
    Request request = get(std::move(url), 5s);
    request.method = Method::Post;
    request.body = std::move(body);
    return request;
}

TEST(HttpKeepAlive, OneConnectionServesManyRequestsWithinTheIdleBound) {
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        testing::FakeClock clock(utils::clock::UtcTime{});
        FakeBackend backend({.tls = tls});
        backend.on("POST", "/in", testing::Responder([](const testing::RecordedRequest& r) {
                       return Answer{.body = "took " + r.body};
                   }));
        const ClientOptions options = trusting(backend);
        run_task([&]() -> Task<void> {
            for (int i = 0; i < 20; ++i) {
                auto fetching =
                    fetch_in_turn({post(backend.url() + "/in", std::to_string(i))}, options);
                const auto outcomes = co_await std::move(fetching);
                EXPECT_EQ(text_of(outcomes.at(0)), "took " + std::to_string(i));
                // Idle for as long as a kept connection may be.
                clock.advance(kKeptConnectionIdle);
            }
            EXPECT_EQ(backend.connections().accepted, 1u);
            EXPECT_EQ(backend.connections().handshakes, tls ? 1u : 0u);

            clock.advance(1ms);
            auto fetching = fetch_in_turn({post(backend.url() + "/in", "late")}, options);
            const auto late = co_await std::move(fetching);
            EXPECT_EQ(text_of(late.at(0)), "took late");
            EXPECT_EQ(backend.connections().accepted, 2u);
            EXPECT_EQ(backend.connections().handshakes, tls ? 2u : 0u);
        }());
        EXPECT_EQ(backend.requests().size(), 21u);
    }
}

// An answer read to its end leaves its connection to the next request, unless the server ends
// it; one read in part, or refused by its reader, ends it, and the next answer is never mistaken
// for the rest of it.
TEST(HttpKeepAlive, OnlyAnAnswerReadToItsEndLeavesItsConnection) {
    struct Case {
        std::string name;
        Answer answer;
        std::optional<std::size_t> limit;  // none: the body is left unread
        bool kept;
    };
    const std::vector<Case> cases = {
        {"read to its end", Answer{.body = "all"}, kLimit, true},
        {"chunked, read to its end",
         Answer{.body = "all", .headers = {{"Transfer-Encoding", "chunked"}}}, kLimit, true},
        {"left unread, with its body come", Answer{.body = "all"}, std::nullopt, true},
        {"left unread, without a body", Answer{.status = 204}, std::nullopt, true},
        {"left unread, its body still on its way", Answer{.body = "late", .body_delay = 200ms},
         std::nullopt, false},
        {"over the reader's limit", Answer{.body = std::string(100, 'b')}, 10, false},
        {"the server's Connection: close",
         Answer{.body = "last", .headers = {{"Connection", "close"}}}, kLimit, false},
    };
    for (const bool tls : {false, true}) {
        FakeBackend backend({.tls = tls});
        backend.on("GET", "/next", Answer{.body = "next"});
        const ClientOptions options = trusting(backend);
        for (const Case& c : cases) {
            SCOPED_TRACE((tls ? "https, " : "http, ") + c.name);
            backend.on("GET", "/case", c.answer);
            run_task([&]() -> Task<void> {
                const std::size_t before = backend.connections().accepted;
                {
                    auto sending = Client(options).send(get(backend.url() + "/case", 5s));
                    auto response = co_await std::move(sending);
                    EXPECT_TRUE(response);
                    if (response && c.limit) {
                        auto reading = response->bytes(*c.limit);
                        co_await std::move(reading);
                    }
                }
                auto fetching = fetch_in_turn({get(backend.url() + "/next", 5s)}, options);
                const auto next = co_await std::move(fetching);
                EXPECT_EQ(text_of(next.at(0)), "next");
                EXPECT_EQ(backend.connections().accepted - before, c.kept ? 1u : 2u);
            }());
        }
    }
}

std::vector<std::string> bodies_of(const FakeBackend& backend) {
    std::vector<std::string> bodies;
    for (const auto& request : backend.requests()) bodies.push_back(request.body);
    return bodies;
}

// A server that closes connections idle for long: each request finds its connection closed
// (the server says so before the request is written) and goes on a new one. None is lost, none
// sent twice.
TEST(HttpKeepAlive, ServerClosingIdleConnectionsGetsEveryRequestOnce) {
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        // Long enough for a handshake and a request on a busy machine.
        FakeBackend backend({.tls = tls, .idle_timeout = 500ms});
        backend.on("POST", "/in", Answer{.body = "in"});
        const ClientOptions options = trusting(backend);
        run_task([&]() -> Task<void> {
            for (std::size_t i = 0; i < 5; ++i) {
                auto fetching =
                    fetch_in_turn({post(backend.url() + "/in", std::to_string(i))}, options);
                const auto outcomes = co_await std::move(fetching);
                EXPECT_EQ(text_of(outcomes.at(0)), "in");
                EXPECT_TRUE(
                    testing::wait_until([&] { return backend.connections().closed == i + 1; }));
            }
        }());
        EXPECT_EQ(bodies_of(backend), (std::vector<std::string>{"0", "1", "2", "3", "4"}));
        EXPECT_EQ(backend.connections().accepted, 5u);
    }
}

// A kept connection that fails once its request was written is a failure of that request: the
// request is not sent again, and the next one goes on a new connection.
TEST(HttpKeepAlive, FailureAfterTheRequestWasWrittenIsNotSentAgain) {
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        FakeBackend backend({.tls = tls});
        backend.on("POST", "/in", Answer{.body = "in"});
        backend.on("POST", "/dropped", Answer{.close = true});
        const auto outcomes = run_task(fetch_in_turn(
            {post(backend.url() + "/in", "kept"), post(backend.url() + "/dropped", "once"),
             post(backend.url() + "/in", "after")},
            trusting(backend)));
        EXPECT_EQ(text_of(outcomes.at(0)), "in");
        ASSERT_FALSE(outcomes.at(1).response);
        EXPECT_EQ(kind_of(outcomes.at(1).response.error()), HttpErrorKind::Other);
        EXPECT_EQ(text_of(outcomes.at(2)), "in");
        EXPECT_EQ(bodies_of(backend), (std::vector<std::string>{"kept", "once", "after"}));
        EXPECT_EQ(backend.connections().accepted, 2u);
    }
}

TEST(HttpKeepAlive, DeadlineHoldsOnAKeptConnectionWhoseServerStopsAnswering) {
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        FakeBackend backend({.tls = tls});
        backend.on("GET", "/a", Answer{.body = "a"});
        backend.on("GET", "/hang", Answer{.hang = true});
        const auto outcomes = run_task(
            fetch_in_turn({get(backend.url() + "/a", 5s), get(backend.url() + "/hang", 300ms)},
                          trusting(backend)));
        EXPECT_EQ(text_of(outcomes.at(0)), "a");
        const Outcome& hung = outcomes.at(1);
        ASSERT_FALSE(hung.response);
        EXPECT_EQ(kind_of(hung.response.error()), HttpErrorKind::Timeout);
        EXPECT_LT(hung.elapsed, 300ms + 500ms);
        EXPECT_EQ(backend.connections().accepted, 1u);
        EXPECT_EQ(backend.requests().size(), 2u);
    }
}

// Requests from several threads at once take kept connections and give them back, each with
// its own answer (for the sanitizers above all).
TEST(HttpKeepAlive, ConcurrentRequestsEachGetTheirOwnAnswer) {
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        FakeBackend backend({.tls = tls, .record = false});
        backend.on("POST", "/echo", testing::Responder([](const testing::RecordedRequest& r) {
                       return Answer{.body = r.body};
                   }));
        const ClientOptions options = trusting(backend);
        constexpr int kTasks = 12, kEach = 8;
        std::vector<std::vector<Outcome>> outcomes(kTasks);
        {
            boost::asio::thread_pool pool(4);
            for (int t = 0; t < kTasks; ++t) {
                std::vector<Request> requests;
                for (int i = 0; i < kEach; ++i)
                    requests.push_back(post(backend.url() + "/echo", fmt::format("{}-{}", t, i)));
                boost::asio::co_spawn(pool, fetch_into(&outcomes[t], std::move(requests), options),
                                      boost::asio::detached);
            }
            pool.join();
        }
        for (int t = 0; t < kTasks; ++t)
            for (int i = 0; i < kEach; ++i)
                EXPECT_EQ(text_of(outcomes[t].at(i)), fmt::format("{}-{}", t, i));
    }
}

// Every client without roots of its own trusts the process's store, loaded at the first https
// request: roots named in SSL_CERT_FILE later are not read. Alone in its process, as ctest runs
// each test.
TEST(HttpTls, TheProcessLoadsItsTrustStoreOnce) {
    const auto first = std::make_shared<const testing::TestCa>();
    FakeBackend trusted({.tls = true, .ca = first});
    FakeBackend later({.tls = true});
    trusted.on("GET", "/a", Answer{.body = "trusted"});
    later.on("GET", "/a", Answer{.body = "later"});
    {
        const ScopedEnv trust("SSL_CERT_FILE", first->ca_file().string());
        EXPECT_EQ(text_of(fetch(get(trusted.url() + "/a", 5s))), "trusted");
    }
    const ScopedEnv trust("SSL_CERT_FILE", later.ca_file().string());
    const Outcome refused = fetch(get(later.url() + "/a", 5s));
    ASSERT_FALSE(refused.response);
    EXPECT_EQ(kind_of(refused.response.error()), HttpErrorKind::Connect);
    // A new connection, in a new io_context: the first roots still hold.
    EXPECT_EQ(text_of(fetch(get(trusted.url() + "/a", 5s))), "trusted");
    EXPECT_EQ(trusted.connections().handshakes, 2u);
    // A client may bring roots of its own.
    EXPECT_EQ(text_of(fetch(get(later.url() + "/a", 5s), trusting(later))), "later");
}

TEST(FakeBackend, SequencesStandingAnswersRespondersAndUnknownRoutes) {
    FakeBackend backend;
    backend.on("POST", "/r", Answer{.body = "standing"});
    backend.on_sequence("POST", "/r", {Answer{.status = 500}, Answer{.body = "second"}});
    backend.on("PUT", "/echo", testing::Responder([](const testing::RecordedRequest& r) {
                   return Answer{.body = r.method + " " + r.target + " " + r.body};
               }));
    struct Case {
        Method method;
        std::string path;
        int status;
        std::string text;
    };
    const std::vector<Case> cases = {
        {Method::Post, "/r", 500, ""},
        {Method::Post, "/r?q", 200, "second"},
        {Method::Post, "/r", 200, "standing"},
        {Method::Post, "/r", 200, "standing"},
        {Method::Get, "/r", 404, "no such route"},
        {Method::Put, "/echo?x=1", 200, "PUT /echo?x=1 payload"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Request request = get(backend.url() + c.path, 2s);
        request.method = c.method;
        request.body = "payload";
        const Outcome outcome = fetch(request);
        ASSERT_TRUE(outcome.response);
        EXPECT_EQ(outcome.response->status(), c.status);
        EXPECT_EQ(outcome.text.ok() ? *outcome.text : "", c.text);
    }
    const auto recorded = backend.requests();
    ASSERT_EQ(recorded.size(), cases.size());
    EXPECT_EQ(recorded[1].path(), "/r");
    EXPECT_EQ(recorded[1].target, "/r?q");
    // One exchange more: a request of theirs still on its way would come before it.
    const Outcome probe = fetch(get(backend.url() + "/probe", 30s));
    ASSERT_TRUE(probe.response);
    const auto after = backend.requests();
    ASSERT_EQ(after.size(), cases.size() + 1);
    EXPECT_EQ(after.back().target, "/probe");
}

}  // namespace
}  // namespace pelorin_agent::api::http
