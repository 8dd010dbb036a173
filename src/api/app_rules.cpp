#include "api/app_rules.hpp"

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <limits>

#include "api/answer_limits.hpp"
#include "api/client.hpp"
#include "utils/logging.hpp"
#include "utils/text.hpp"

namespace pelorin_agent::api::app_rules {
namespace {

using utils::json::Json;
using utils::productivity::ProductivityCategory;

constexpr std::string_view kTarget = "pelorin_agent::api::app_rules";
constexpr std::chrono::seconds kTimerPeriod{3600};

constexpr const char* kFields[] = {"id",       "matcher_type", "value",      "category",
                                   "priority", "is_active",    "created_at", "updated_at"};

Error decode_error(size_t index, const std::string& detail) {
    return Error::json(fmt::format("error decoding app rules: rule {}: {}", index, detail));
}

const char* expected_type(size_t field) {
    if (field == 4) return "a 32-bit integer";
    if (field == 5) return "a boolean";
    return "a string";
}

// Checks one value against the type of field `field` and stores it.
Status take(RemoteAppRule& rule, size_t field, const Json& v, size_t index) {
    const auto wrong = [&] {
        return decode_error(index, fmt::format("invalid type for field `{}`: expected {}",
                                               kFields[field], expected_type(field)));
    };
    switch (field) {
        case 4: {
            if (!v.is_number_integer()) return wrong();
            if (v.is_number_unsigned()) {
                if (v.get<uint64_t>() > uint64_t(std::numeric_limits<int32_t>::max()))
                    return wrong();
            } else {
                const int64_t n = v.get<int64_t>();
                if (n < std::numeric_limits<int32_t>::min() ||
                    n > std::numeric_limits<int32_t>::max())
                    return wrong();
            }
            rule.priority = int32_t(v.get<int64_t>());
            return {};
        }
        case 5:
            if (!v.is_boolean()) return wrong();
            rule.is_active = v.get<bool>();
            return {};
        default: {
            if (!v.is_string()) return wrong();
            std::string* slots[] = {
                &rule.id, &rule.matcher_type, &rule.value,     &rule.category, nullptr,
                nullptr,  &rule.created_at,   &rule.updated_at};
            *slots[field] = v.get<std::string>();
            return {};
        }
    }
}

Result<RemoteAppRule> read_rule(const Json& j, size_t index) {
    RemoteAppRule rule;
    if (j.is_array()) {
        if (j.size() != 8)
            return decode_error(index, fmt::format("expected 8 elements, got {}", j.size()));
        for (size_t f = 0; f < 8; ++f)
            if (auto s = take(rule, f, j[f], index); !s) return s.error();
        return rule;
    }
    if (!j.is_object()) return decode_error(index, "expected an object or an array");
    for (size_t f = 0; f < 8; ++f) {
        const auto it = j.find(kFields[f]);
        if (it == j.end())
            return decode_error(index, fmt::format("missing field `{}`", kFields[f]));
        if (auto s = take(rule, f, *it, index); !s) return s.error();
    }
    return rule;
}

std::optional<size_t> field_index(const std::string& key) {
    for (size_t f = 0; f < 8; ++f)
        if (key == kFields[f]) return f;
    return std::nullopt;
}

// Takes the rules straight from the text, one at a time: a tree of the whole answer would take
// some 35 times its size. Of a rule only its eight fields are kept, a container among them as an
// empty one (it is of the wrong type whatever it holds), and nothing of any other key.
class RuleReader {
  public:
    bool null() { return scalar(Json(nullptr)); }
    bool boolean(bool v) { return scalar(Json(v)); }
    bool number_integer(Json::number_integer_t v) { return scalar(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return scalar(Json(v)); }
    bool number_float(Json::number_float_t v, const std::string&) { return scalar(Json(v)); }
    bool string(std::string& v) { return scalar(Json(std::move(v))); }
    bool binary(Json::binary_t&) { return scalar(Json()); }
    bool key(std::string& k) {
        if (depth_ != 2 || !in_object_) return true;
        field_ = field_index(k);
        if (field_ && seen_[*field_] && !duplicate_) duplicate_ = k;
        if (field_) seen_[*field_] = true;
        return true;
    }
    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    // The rules, or the first rule's error; once the whole text has been read.
    Result<std::vector<RemoteAppRule>> result() && {
        if (!top_is_array_) return Error::json("error decoding app rules: expected an array");
        if (error_) return *error_;
        return std::move(rules_);
    }

  private:
    bool scalar(Json v) {
        if (depth_ == 0) top_is_array_ = false;
        if (depth_ == 1 && top_is_array_) {
            fail(decode_error(index_++, "expected an object or an array"));
        } else if (depth_ == 2) {
            store(std::move(v));
        }
        return true;
    }
    bool open(Json empty) {
        if (depth_ == 0) top_is_array_ = empty.is_array();
        if (depth_ == 1 && top_is_array_) begin_rule(empty.is_object());
        if (depth_ == 2) store(std::move(empty));
        ++depth_;
        return true;
    }
    bool close() {
        if (--depth_ == 1 && top_is_array_) end_rule();
        return true;
    }

    void begin_rule(bool is_object) {
        in_object_ = is_object;
        for (auto& f : fields_) f.reset();
        seen_.fill(false);
        field_.reset();
        duplicate_.reset();
        elements_ = 0;
    }
    void store(Json v) {
        if (!in_object_) {
            if (elements_ < fields_.size()) fields_[elements_] = std::move(v);
            ++elements_;
        } else if (field_) {
            fields_[*field_] = std::move(v);
            field_.reset();
        }
    }
    void end_rule() {
        const size_t index = index_++;
        if (error_) return;
        if (duplicate_)
            return fail(decode_error(index, fmt::format("duplicate field `{}`", *duplicate_)));
        if (!in_object_ && elements_ != fields_.size())
            return fail(decode_error(index, fmt::format("expected 8 elements, got {}", elements_)));
        Json rule = in_object_ ? Json::object() : Json::array();
        for (size_t f = 0; f < fields_.size(); ++f) {
            if (!fields_[f]) continue;
            if (in_object_)
                rule[kFields[f]] = std::move(*fields_[f]);
            else
                rule.push_back(std::move(*fields_[f]));
        }
        auto read = read_rule(rule, index);
        if (!read) return fail(read.error());
        rules_.push_back(std::move(*read));
    }
    void fail(Error e) {
        if (!error_) error_ = std::move(e);
    }

    int depth_ = 0;
    bool top_is_array_ = false;
    size_t index_ = 0;
    // The rule being read.
    bool in_object_ = false;
    std::array<std::optional<Json>, 8> fields_;
    std::array<bool, 8> seen_{};
    std::optional<size_t> field_;  // of the key whose value comes next
    std::optional<std::string> duplicate_;
    size_t elements_ = 0;

    std::vector<RemoteAppRule> rules_;
    std::optional<Error> error_;
};

bool is_due(const AppRulesManager& m) {
    if (!m.last_sync) return true;
    // A clock set back makes the last sync look young, never due.
    return utils::clock::now_utc() - *m.last_sync >= m.sync_interval;
}

utils::async::Task<void> rules_timer_task() {
    utils::async::Interval interval(kTimerPeriod);
    while (true) {
        co_await interval.tick();
        co_await auto_sync_app_rules();
    }
}

}  // namespace

Result<std::vector<RemoteAppRule>> parse_remote_rules(std::string_view body) {
    RuleReader reader;
    auto read = utils::json::sax_parse(body, reader);
    if (!read) return Error::json("error decoding app rules: " + read.error().message());
    return std::move(reader).result();
}

AppRule to_app_rule(const RemoteAppRule& r) {
    ProductivityCategory category = ProductivityCategory::NEUTRAL;
    if (r.category == "PRODUCTIVE")
        category = ProductivityCategory::PRODUCTIVE;
    else if (r.category == "UNPRODUCTIVE")
        category = ProductivityCategory::UNPRODUCTIVE;
    return AppRule{r.matcher_type, r.value, category, r.priority, r.is_active};
}

SharedAppRulesManager& APP_RULES_MANAGER() {
    static auto* shared = new SharedAppRulesManager;  // never destroyed, like the runtime
    return *shared;
}

utils::async::Task<Result<AppRulesManager::Outcome>> AppRulesManager::sync_rules_from_server() {
    auto client = co_await client::ApiClient::create();
    if (!client) co_return client.error();
    auto response = co_await client->get_with_auth("/api/app-rules");
    if (!response) co_return response.error();
    const int status = response->status();
    if (status < 200 || status > 299) {
        utils::logging::warn(kTarget, "Failed to sync app rules from server: {}",
                             http::status_text(status));
        co_return Outcome{status, false};
    }
    auto body = co_await response->bytes_view(answer_limits::kRules, "rules answer");
    if (!body) co_return body.error();
    std::vector<AppRule> rules;
    {
        auto remote = parse_remote_rules(*body);
        if (!remote) co_return remote.error();
        rules.reserve(remote->size());
        for (const auto& r : *remote) rules.push_back(to_app_rule(r));
    }
    classifier.rules.clear();
    classifier.add_rules(std::move(rules));
    last_sync = utils::clock::now_utc();
    co_return Outcome{status, true};
}

utils::async::Task<Result<AppRulesManager::Outcome>> sync_app_rules() {
    auto& shared = APP_RULES_MANAGER();
    auto guard = co_await shared.mutex.lock();
    co_return co_await shared.manager.sync_rules_from_server();
}

utils::async::Task<void> initialize_app_rules() {
    auto result = co_await sync_app_rules();
    if (!result)
        utils::logging::warn(kTarget, "Failed to sync app rules from server, using defaults: {}",
                             utils::text::escape_control(result.error().message()));
    auto executor = co_await boost::asio::this_coro::executor;
    utils::async::spawn_detached(executor, rules_timer_task(), "app rules timer");
}

utils::async::Task<void> auto_sync_app_rules() {
    auto& shared = APP_RULES_MANAGER();
    auto guard = co_await shared.mutex.lock();
    if (!is_due(shared.manager)) co_return;
    auto result = co_await shared.manager.sync_rules_from_server();
    if (!result)
        utils::logging::error(kTarget, "Failed to auto-sync app rules: {}",
                              utils::text::escape_control(result.error().message()));
}

utils::async::Task<std::vector<AppRule>> get_app_rules() {
    auto& shared = APP_RULES_MANAGER();
    auto guard = co_await shared.mutex.lock();
    std::vector<AppRule> copy = shared.manager.classifier.rules;
    co_return copy;
}

utils::async::Task<RuleStatistics> get_rule_statistics() {
    auto& shared = APP_RULES_MANAGER();
    auto guard = co_await shared.mutex.lock();
    RuleStatistics s;
    for (const AppRule& r : shared.manager.classifier.rules) {
        ++s.total_rules;
        if (r.is_active) ++s.active_rules;
        switch (r.category) {
            case ProductivityCategory::PRODUCTIVE:
                ++s.productive_rules;
                break;
            case ProductivityCategory::NEUTRAL:
                ++s.neutral_rules;
                break;
            case ProductivityCategory::UNPRODUCTIVE:
                ++s.unproductive_rules;
                break;
        }
        if (r.matcher_type == "EXACT")
            ++s.exact_matchers;
        else if (r.matcher_type == "GLOB")
            ++s.glob_matchers;
        else if (r.matcher_type == "REGEX")
            ++s.regex_matchers;
        else if (r.matcher_type == "DOMAIN")
            ++s.domain_matchers;
    }
    co_return s;
}

utils::json::OrderedJson to_json(const RuleStatistics& s) {
    utils::json::OrderedJson j;
    j["total_rules"] = s.total_rules;
    j["active_rules"] = s.active_rules;
    j["productive_rules"] = s.productive_rules;
    j["neutral_rules"] = s.neutral_rules;
    j["unproductive_rules"] = s.unproductive_rules;
    j["exact_matchers"] = s.exact_matchers;
    j["glob_matchers"] = s.glob_matchers;
    j["regex_matchers"] = s.regex_matchers;
    j["domain_matchers"] = s.domain_matchers;
    return j;
}

}  // namespace pelorin_agent::api::app_rules
