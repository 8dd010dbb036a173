#include "support/demo_backend.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "utils/clock.hpp"
#include "utils/json.hpp"
#include "utils/text.hpp"
#include "utils/time_text.hpp"

namespace pelorin_agent::testing {

using utils::json::Json;

namespace {

Answer json_answer(int status, const Json& body) {
    return Answer{.status = status,
                  .body = utils::json::to_compact(body),
                  .headers = {{"Content-Type", "application/json"}}};
}

Answer refusal(int status, std::string_view message) {
    return json_answer(status, Json{{"error", message}});
}

std::optional<std::string> bearer_token(const RecordedRequest& request) {
    for (const auto& [name, value] : request.headers) {
        if (!utils::text::equals_ignore_ascii_case(name, "Authorization")) continue;
        constexpr std::string_view kBearer = "Bearer ";
        if (value.starts_with(kBearer)) return value.substr(kBearer.size());
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string> query_value(const std::string& target, std::string_view key) {
    const auto question = target.find('?');
    if (question == std::string::npos) return std::nullopt;
    std::string_view query = std::string_view(target).substr(question + 1);
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const auto eq = pair.find('=');
        if (pair.substr(0, eq) == key)
            return std::string(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

std::string random_token() {
    unsigned char bytes[24];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes");
    std::string token;
    for (unsigned char b : bytes) token += fmt::format("{:02x}", b);
    return token;
}

std::string now_text() {
    return utils::time_text::format_millis_z(utils::clock::now_utc());
}

std::int64_t seconds_between(const std::string& from, const std::string& to) {
    const auto a = utils::time_text::parse_rfc3339(from);
    const auto b = utils::time_text::parse_rfc3339(to);
    if (!a || !b || *b < *a) return 0;
    return std::chrono::duration_cast<std::chrono::seconds>(*b - *a).count();
}

const Json& rules() {
    static const Json list = [] {
        Json rules = Json::array();
        auto rule = [&](std::string id, std::string matcher, std::string value,
                        std::string category, int priority) {
            rules.push_back({{"id", id},
                             {"matcher_type", matcher},
                             {"value", value},
                             {"category", category},
                             {"priority", priority},
                             {"is_active", true},
                             {"created_at", "2026-01-05T09:00:00Z"},
                             {"updated_at", "2026-01-05T09:00:00Z"}});
        };
        rule("demo-1", "GLOB", "*code*", "PRODUCTIVE", 120);
        rule("demo-2", "EXACT", "Terminal", "PRODUCTIVE", 110);
        rule("demo-3", "REGEX", "(?i)^(firefox|chromium)$", "NEUTRAL", 60);
        rule("demo-4", "DOMAIN", "youtube.com", "UNPRODUCTIVE", 90);
        return rules;
    }();
    return list;
}

}  // namespace

struct DemoBackend::State {
    Options options;
    std::string url;
    // The server's connections so far; set once the server runs.
    std::function<FakeBackend::Connections()> connections;

    mutable std::mutex mutex;
    DemoRecord record;
    DemoCounts& counts = record.counts;
    // Saving: whether a change a restart needs waits to be saved, whether only counts do.
    bool changed = false;
    bool counts_unsaved = false;
    bool save_failing = false;
    std::optional<utils::clock::SteadyTime> last_save;
    std::vector<std::string> notices;

    std::string fresh_id(std::string_view prefix) {
        changed = true;
        return fmt::format("{}-{}", prefix, record.next_id++);
    }

    void notice(std::string text) {
        std::fprintf(stderr, "pelorin-demo-backend: %s\n", text.c_str());
        std::fflush(stderr);
        notices.push_back(std::move(text));
    }

    void load() {
        if (!options.state_file) return;
        const std::string where = utils::text::escape_control(options.state_file->string());
        auto loaded = load_demo_state(*options.state_file);
        if (!loaded) {
            notice(fmt::format("ignoring the saved state in {} ({}); starting with a fresh one",
                               where, loaded.error().message()));
            // Replaced by the fresh one, so that the next start does not say it again.
            changed = true;
        } else if (*loaded) {
            record = std::move(**loaded);
        }
    }

    // Writes the record at once when something a restart needs has changed (before that
    // request is answered), else at most once a period; `stopping` writes whatever is left.
    void save(bool stopping = false) {
        if (!options.state_file || (!changed && !counts_unsaved)) return;
        const auto now = utils::clock::now_steady();
        if (!changed && !stopping && last_save && now - *last_save < kDemoCountsSavePeriod) return;
        auto saved = save_demo_state(*options.state_file, record);
        if (saved) {
            changed = counts_unsaved = save_failing = false;
            last_save = now;
            return;
        }
        if (!save_failing)
            notice(fmt::format("cannot save the state in {}: {}",
                               utils::text::escape_control(options.state_file->string()),
                               saved.error().message()));
        save_failing = true;
    }

    void log(const RecordedRequest& request, int status) const {
        if (!options.verbose) return;
        std::printf("%s %s -> %d\n", request.method.c_str(),
                    utils::text::escape_control(request.path()).c_str(), status);
        std::fflush(stdout);
    }

    // After every request: it moved the counts at least.
    void settle() {
        counts_unsaved = true;
        save();
    }

    // The device of the request's token; null when the token was not issued here.
    Device* device_of(const RecordedRequest& request) {
        const auto token = bearer_token(request);
        if (!token) return nullptr;
        const auto it = record.devices.find(token_digest(*token));
        return it == record.devices.end() ? nullptr : &it->second;
    }

    Answer login(const RecordedRequest& request) {
        const auto body = utils::json::parse(request.body);
        if (!body || !body->is_object() || !body->contains("email") ||
            !body->contains("password") || !(*body)["email"].is_string() ||
            !(*body)["password"].is_string() || (*body)["email"].get<std::string>().empty() ||
            (*body)["password"].get<std::string>().empty())
            return refusal(401, "Invalid credentials");
        const std::string email = (*body)["email"];
        auto [it, added] = record.employees.try_emplace(email, std::string());
        if (added) it->second = fresh_id("employee");
        ++counts.logins;
        return json_answer(200, {{"employee", {{"id", it->second}, {"email", email}}}});
    }

    Answer register_device(const RecordedRequest& request) {
        const auto body = utils::json::parse(request.body);
        if (!body || !body->is_object() || !body->contains("employeeId") ||
            !(*body)["employeeId"].is_string())
            return refusal(400, "employeeId is required");
        const std::string employee_id = (*body)["employeeId"];
        bool known = false;
        for (const auto& [email, id] : record.employees) known = known || id == employee_id;
        if (!known) return refusal(404, "No such employee");
        Device device{fresh_id("device"), employee_id};
        const std::string token = random_token();
        record.devices.emplace(token_digest(token), device);
        ++counts.registrations;
        return json_answer(200, {{"device", {{"id", device.id}, {"token", token}}}});
    }

    Answer events(const RecordedRequest& request, const Device& device) {
        const auto body = utils::json::parse(request.body);
        if (!body || !body->is_object() || !body->contains("events") ||
            !(*body)["events"].is_array())
            return refusal(400, "events must be an array");
        auto& list = record.sessions[device.employee_id];
        for (const Json& event : (*body)["events"]) {
            ++counts.events;
            const std::string type =
                event.is_object() && event.contains("type") && event["type"].is_string()
                    ? event["type"].get<std::string>()
                    : std::string();
            ++counts.events_by_type[type];
            const std::string at =
                event.is_object() && event.contains("timestamp") && event["timestamp"].is_string()
                    ? event["timestamp"].get<std::string>()
                    : now_text();
            if (type == "clock_in" || type == "clock_out") {
                for (WorkSession& open : list) {
                    if (open.clock_out) continue;
                    open.clock_out = at;
                    changed = true;
                }
            }
            if (type == "clock_in") list.push_back({fresh_id("session"), at, std::nullopt});
        }
        return json_answer(200, {{"accepted", (*body)["events"].size()}});
    }

    Answer job_poll(Device& device) {
        ++counts.job_polls;
        ++device.polls;
        Json jobs = Json::array();
        if (options.screenshot_every != 0 && device.polls % options.screenshot_every == 0)
            jobs.push_back({{"id", fresh_id("job")}, {"type", "screenshot"}});
        return json_answer(200, {{"jobs", jobs}, {"cursor", fmt::format("c{}", device.polls)}});
    }

    Answer upload_request() {
        const std::string key = fresh_id("screenshot") + ".jpg";
        return json_answer(
            200, {{"presignedUrl", url + "/api/demo/upload?key=" + key}, {"storageKey", key}});
    }

    Answer day_sessions(const RecordedRequest& request, const Device& device) {
        const std::string start = query_value(request.target, "startDate").value_or("");
        const std::string end = query_value(request.target, "endDate").value_or("~");
        Json list = Json::array();
        for (const WorkSession& s : record.sessions[device.employee_id]) {
            if (s.clock_in < start || s.clock_in > end) continue;
            list.push_back({{"id", s.id},
                            {"clockIn", s.clock_in},
                            {"clockOut", s.clock_out ? Json(*s.clock_out) : Json(nullptr)}});
        }
        return json_answer(200, {{"sessions", list}});
    }

    Answer recent_sessions(const Device& device) {
        const auto& all = record.sessions[device.employee_id];
        const std::string now = now_text();
        Json list = Json::array();
        for (auto it = all.rbegin(); it != all.rend() && list.size() < 10; ++it) {
            list.push_back(
                {{"id", it->id},
                 {"date", it->clock_in.substr(0, 10)},
                 {"started_at", it->clock_in},
                 {"ended_at", it->clock_out ? Json(*it->clock_out) : Json(nullptr)},
                 {"duration", seconds_between(it->clock_in, it->clock_out.value_or(now))}});
        }
        return json_answer(200, {{"sessions", list}});
    }

    // Routes that need an issued token.
    Answer with_device(const RecordedRequest& request,
                       Answer (State::*route)(const RecordedRequest&, Device&)) {
        Device* device = device_of(request);
        if (!device) {
            ++counts.refused;
            return refusal(401, "Unauthorized");
        }
        return (this->*route)(request, *device);
    }

    Answer serve(const RecordedRequest& request, Answer (State::*route)(const RecordedRequest&)) {
        std::lock_guard lock(mutex);
        const bool counted = route != &State::route_counts && route != &State::route_connections;
        if (counted) ++counts.requests;
        Answer answer = (this->*route)(request);
        if (counted) settle();
        log(request, answer.status);
        return answer;
    }

    Answer serve_device(const RecordedRequest& request,
                        Answer (State::*route)(const RecordedRequest&, Device&)) {
        std::lock_guard lock(mutex);
        ++counts.requests;
        Answer answer = with_device(request, route);
        settle();
        log(request, answer.status);
        return answer;
    }

    // Adapters of the routes to one shape.
    Answer route_login(const RecordedRequest& r) { return login(r); }
    Answer route_register(const RecordedRequest& r) { return register_device(r); }
    Answer route_upload(const RecordedRequest&) {
        ++counts.uploads;
        return json_answer(200, {{"ok", true}});
    }
    Answer route_counts(const RecordedRequest&) {
        return json_answer(200, demo_counts_json(counts));
    }
    // What the clients' keeping of connections comes to, since the start (not kept).
    Answer route_connections(const RecordedRequest&) {
        const FakeBackend::Connections made = connections();
        return json_answer(200,
                           {{"connections", made.accepted}, {"tls_handshakes", made.handshakes}});
    }
    Answer route_session(const RecordedRequest&, Device& d) {
        return json_answer(200, {{"valid", true}, {"deviceId", d.id}});
    }
    Answer route_heartbeat(const RecordedRequest&, Device&) {
        ++counts.heartbeats;
        return json_answer(200, {{"ok", true}});
    }
    Answer route_events(const RecordedRequest& r, Device& d) { return events(r, d); }
    Answer route_jobs(const RecordedRequest&, Device& d) { return job_poll(d); }
    Answer route_upload_request(const RecordedRequest&, Device&) { return upload_request(); }
    Answer route_rules(const RecordedRequest&, Device&) { return json_answer(200, rules()); }
    Answer route_day_sessions(const RecordedRequest& r, Device& d) { return day_sessions(r, d); }
    Answer route_recent(const RecordedRequest&, Device& d) { return recent_sessions(d); }
};

DemoBackend::DemoBackend(Options options) : state_(std::make_shared<State>()) {
    state_->options = options;
    state_->load();
    server_ =
        std::make_unique<FakeBackend>(FakeBackend::Options{.tls = options.tls,
                                                           .port = options.port,
                                                           .record = false,
                                                           .head_limit = kDemoHeadLimit,
                                                           .body_limit = kDemoBodyLimit,
                                                           .idle_timeout = options.idle_timeout});
    state_->url = server_->url();
    state_->connections = [server = server_.get()] { return server->connections(); };

    auto open = [this](std::string method, std::string path,
                       Answer (State::*route)(const RecordedRequest&)) {
        server_->on(
            std::move(method), std::move(path),
            [state = state_, route](const RecordedRequest& r) { return state->serve(r, route); });
    };
    auto guarded = [this](std::string method, std::string path,
                          Answer (State::*route)(const RecordedRequest&, Device&)) {
        server_->on(std::move(method), std::move(path),
                    [state = state_, route](const RecordedRequest& r) {
                        return state->serve_device(r, route);
                    });
    };
    open("POST", "/api/auth/employee-login", &State::route_login);
    open("POST", "/api/devices/employee-register", &State::route_register);
    open("PUT", "/api/demo/upload", &State::route_upload);
    open("GET", "/api/demo/counts", &State::route_counts);
    open("GET", "/api/demo/connections", &State::route_connections);
    guarded("GET", "/api/auth/simple-session", &State::route_session);
    guarded("POST", "/api/ingest/heartbeat", &State::route_heartbeat);
    guarded("POST", "/api/ingest/events", &State::route_events);
    guarded("GET", "/api/ingest/jobs", &State::route_jobs);
    guarded("POST", "/api/uploads/request", &State::route_upload_request);
    guarded("GET", "/api/app-rules", &State::route_rules);
    guarded("GET", "/api/devices/sessions", &State::route_day_sessions);
    guarded("GET", "/api/employees/sessions/recent", &State::route_recent);
}

DemoBackend::~DemoBackend() {
    // No request runs once the server is gone: what is left to save is final.
    server_.reset();
    std::lock_guard lock(state_->mutex);
    state_->save(true);
}

std::string DemoBackend::url() const {
    return state_->url;
}

std::filesystem::path DemoBackend::root_file() const {
    return server_->ca_file();
}

DemoCounts DemoBackend::counts() const {
    std::lock_guard lock(state_->mutex);
    return state_->counts;
}

std::vector<std::string> DemoBackend::notices() const {
    std::lock_guard lock(state_->mutex);
    return state_->notices;
}

}  // namespace pelorin_agent::testing
