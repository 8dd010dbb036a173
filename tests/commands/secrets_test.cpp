// A backend, or a proxy in front of it, that echoes each request back: whatever command or sender
// met it, neither the held token nor the password of the sign-in shows in a log line or an
// answer, and the rest of the echo is still there.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "command_harness.hpp"
#include "sampling/senders.hpp"
#include "storage/offline_queue.hpp"
#include "storage/work_session.hpp"
#include "support/run_task.hpp"
#include "support/session.hpp"
#include "utils/redact.hpp"
#include "utils/text.hpp"

namespace pelorin_agent::commands {
namespace {

using testing::Answer;
using testing::RecordedRequest;

// Each with characters that JSON writers escape in their own ways: quotes, backslashes, "/",
// "<" (escaped by some as \u003c), and letters beyond ASCII (\u00f6, a surrogate pair).
const std::string kEchoedToken = "tok/5ecret+7c1f<==";
const std::string kEchoedPassword = "pa\"ss\\w\xc3\xb6rd/<\xf0\x9f\x94\x91>";

// The request as an echo service gives it back: the headers, the body as it came and as
// parsed.
Json echo_of(const RecordedRequest& request) {
    Json headers = Json::object();
    for (const auto& [name, value] : request.headers)
        headers[utils::text::ascii_lowercase(name)] = value;
    auto parsed = utils::json::parse(request.body);
    return Json{{"echo",
                 {{"method", request.method},
                  {"path", request.target},
                  {"headers", headers},
                  {"body", request.body},
                  {"json", parsed ? *parsed : Json()}}}};
}

// "/" as "\/", "<" as "\u003C" and \u escapes with upper-case digits, as other writers have
// them.
std::string with_other_escapes(const std::string& json) {
    std::string out;
    for (std::size_t i = 0; i < json.size(); ++i) {
        if (json[i] == '/') {
            out += "\\/";
        } else if (json[i] == '<') {
            out += "\\u003C";
        } else if (json.compare(i, 2, "\\u") == 0 && i + 6 <= json.size()) {
            out += "\\u";
            for (std::size_t k = i + 2; k < i + 6; ++k)
                out += char(std::toupper(static_cast<unsigned char>(json[k])));
            i += 5;
        } else if (json.compare(i, 2, "\\\\") == 0) {
            out += "\\\\";
            ++i;
        } else {
            out += json[i];
        }
    }
    return out;
}

// The echo shown on an HTML page: "&quot;", "&#60;", "&#x3E;".
std::string on_an_html_page(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&#60;";
        else if (c == '>')
            out += "&#x3E;";
        else if (c == '"')
            out += "&quot;";
        else
            out += c;
    }
    return out;
}

// The echo in a form field: "%22", "+" for a blank.
std::string in_a_form_field(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c)) ||
            std::string_view("*-._").find(c) != std::string_view::npos)
            out += c;
        else if (c == ' ')
            out += '+';
        else
            out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
    return out;
}

struct Echo {
    const char* name;
    std::function<std::string(const RecordedRequest&)> body;
    bool json;
};

const Echo kEchoes[] = {
    {"JSON", [](const RecordedRequest& r) { return echo_of(r).dump(); }, true},
    {"ASCII-only JSON", [](const RecordedRequest& r) { return echo_of(r).dump(-1, ' ', true); },
     true},
    {"JSON with other escapes",
     [](const RecordedRequest& r) { return with_other_escapes(echo_of(r).dump(-1, ' ', true)); },
     true},
    {"plain text", [](const RecordedRequest& r) { return r.raw_head + "\r\n" + r.body; }, false},
    {"HTML page",
     [](const RecordedRequest& r) {
         return "<pre>" + on_an_html_page(echo_of(r).dump()) + "</pre>";
     },
     false},
    {"form field",
     [](const RecordedRequest& r) { return "echo=" + in_a_form_field(echo_of(r).dump()); }, false},
};

class EchoedSecrets : public testing::CommandHarness {
  protected:
    void SetUp() override {
        ASSERT_TRUE(storage::database::init());
        state_ = testing::publish_session(backend_.url(), kEchoedToken);
    }

    // Every request to `path` answered with its echo and `status`.
    void echo(const std::string& method, const std::string& path, const Echo& echo, int status) {
        backend_.on(method, path, [&echo, status](const RecordedRequest& r) {
            return Answer{status,
                          echo.body(r),
                          {{"Content-Type", echo.json ? "application/json" : "text/plain"}}};
        });
    }

    std::vector<std::string> lines_since(std::size_t mark) const {
        auto lines = log_.lines();
        lines.erase(lines.begin(), lines.begin() + std::ptrdiff_t(mark));
        return lines;
    }
};

// Each secret as the echoes above write it: as it is, inside one or two JSON strings by each
// of their writers, and those on an HTML page (in a JSON answer too) or in a form field.
std::vector<std::string> echoed_forms() {
    const auto inner = [](const std::string& text, bool ascii) {
        const std::string quoted = Json(text).dump(-1, ' ', ascii);
        return quoted.substr(1, quoted.size() - 2);
    };
    std::vector<std::string> forms;
    for (const std::string& secret : {kEchoedToken, kEchoedPassword}) {
        forms.push_back(secret);
        for (const std::string& once : {inner(secret, false), inner(secret, true)}) {
            for (const std::string& form : {once, inner(once, false), inner(once, true)}) {
                forms.push_back(form);
                forms.push_back(with_other_escapes(form));
            }
        }
    }
    for (std::size_t i = 0, written = forms.size(); i < written; ++i) {
        forms.push_back(on_an_html_page(forms[i]));
        forms.push_back(inner(forms.back(), false));
        forms.push_back(in_a_form_field(forms[i]));
    }
    return forms;
}

bool holds_a_secret(const std::string& text) {
    static const std::vector<std::string> forms = echoed_forms();
    for (const std::string& form : forms)
        if (text.find(form) != std::string::npos) return true;
    return false;
}

Json login_request(const std::string& server_url) {
    return Json{{"request",
                 {{"email", "ada@example.com"},
                  {"password", kEchoedPassword},
                  {"server_url", server_url}}}};
}

TEST_F(EchoedSecrets, NoLogLineAndNoAnswerHoldsTheTokenOrThePassword) {
    // What the answer holds of the echo: none of it, the echo, the echo with the mark where
    // the request carried a secret (only when the echo is JSON, for an answer of parsed JSON).
    enum class Shows { Nothing, Echo, Marked, MarkedFromJson };
    struct Route {
        const char* method;
        const char* path;
        int status;
    };
    struct Entry {
        const char* name;
        std::vector<Route> echoed;
        // Runs the command or the sender: its answer.
        std::function<std::string()> run;
        Shows shows;
    };
    const auto command = [this](const char* name, Json args = Json::object()) {
        return [this, name, args] { return run(name, args); };
    };
    const auto outcome = [](const Status& sent) {
        return sent ? std::string("sent") : sent.error().message();
    };
    const std::string base = backend_.url();
    const char* const events = "/api/ingest/events";
    const char* const heartbeat = "/api/ingest/heartbeat";
    const std::vector<Entry> entries = {
        {"sign-in refused",
         {{"POST", "/api/auth/employee-login", 403}},
         command("login", login_request(base)),
         Shows::Marked},
        {"registration refused",
         {{"POST", "/api/devices/employee-register", 400}},
         [&] {
             backend_.on("POST", "/api/auth/employee-login",
                         Answer{200, R"({"employee":{"id":"emp-1"}})"});
             return run("login", login_request(base));
         },
         Shows::Echo},
        {"clock-in refused", {{"POST", events, 409}}, command("clock_in"), Shows::Marked},
        {"clock-out refused",
         {{"POST", events, 422}},
         [&] {
             EXPECT_TRUE(storage::work_session::start_session());
             return run("clock_out");
         },
         Shows::Marked},
        {"queued rows refused",
         {{"POST", heartbeat, 400}, {"POST", events, 400}},
         [&] {
             EXPECT_TRUE(storage::offline_queue::queue_heartbeat(Json{{"n", 1}}));
             EXPECT_TRUE(storage::offline_queue::queue_event("idle_start", Json{{"n", 2}}));
             return run("trigger_sync");
         },
         Shows::Nothing},
        {"heartbeat sender refused",
         {{"POST", heartbeat, 400}},
         [&] {
             return outcome(testing::run_task(sampling::send_heartbeat_to_backend(Json{{"n", 3}})));
         },
         Shows::Marked},
        {"event sender refused",
         {{"POST", events, 400}},
         [&] {
             return outcome(
                 testing::run_task(sampling::send_event_to_backend("idle_end", Json{{"n", 4}})));
         },
         Shows::Marked},
        {"recent sessions echoed as accepted",
         {{"GET", "/api/employees/sessions/recent", 200}},
         command("get_recent_sessions"),
         Shows::MarkedFromJson},
        {"work session refused",
         {{"GET", "/api/devices/sessions", 403}},
         command("get_work_session"),
         Shows::Nothing},
        {"job check refused",
         {{"GET", "/api/ingest/jobs", 403}},
         command("check_pending_jobs"),
         Shows::Nothing},
    };

    int lines_with_a_secret = 0, answers_with_a_secret = 0;
    for (const Echo& e : kEchoes) {
        for (const Entry& entry : entries) {
            SCOPED_TRACE(std::string(e.name) + " echo, " + entry.name);
            const std::size_t requests = backend_.requests().size();
            const std::size_t mark = log_.lines().size();
            for (const Route& route : entry.echoed) echo(route.method, route.path, e, route.status);
            const std::string answer = entry.run();
            // The peer did echo this one.
            ASSERT_GT(backend_.requests().size(), requests);
            for (const auto& line : lines_since(mark)) {
                if (!holds_a_secret(line)) continue;
                ++lines_with_a_secret;
                ADD_FAILURE() << line;
            }
            if (holds_a_secret(answer)) {
                ++answers_with_a_secret;
                ADD_FAILURE() << answer;
            }
            // Only the secret is taken out: the rest of the echo stays.
            if (entry.shows == Shows::Nothing || (entry.shows == Shows::MarkedFromJson && !e.json))
                continue;
            EXPECT_THAT(answer, ::testing::HasSubstr(entry.echoed.front().method));
            if (entry.shows != Shows::Echo) {
                EXPECT_THAT(answer, ::testing::HasSubstr(std::string(utils::redact::kMark)));
            }
        }
    }
    EXPECT_EQ(lines_with_a_secret, 0);
    EXPECT_EQ(answers_with_a_secret, 0);
}

}  // namespace
}  // namespace pelorin_agent::commands
