#include "utils/productivity.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <iterator>

#include "config/default_rule_domains.hpp"
#include "utils/regex_dialect.hpp"
#include "utils/text.hpp"

namespace pelorin_agent::utils::productivity {
namespace {

RE2::Options pattern_options() {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingUTF8);
    // Rules come from the backend: a bad pattern simply never matches, silently.
    options.set_log_errors(false);
    return options;
}

// Compiled anew on every call: the classifier keeps no compiled patterns.
bool search(const std::string& pattern, std::string_view text) {
    const std::optional<std::string> translated = regex_dialect::to_re2(pattern);
    if (!translated) return false;
    const RE2 re(*translated, pattern_options());
    return re.ok() && RE2::PartialMatch(text, re);
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

const RE2& domain_regex() {
    static const RE2 re(*regex_dialect::to_re2("^([^-\\s]+)"), pattern_options());
    return re;
}

bool matches_any(std::string_view app_name, std::string_view app_id,
                 std::optional<std::string_view> window_title, auto&& test) {
    return test(app_name) || test(app_id) || (window_title && test(*window_title));
}

AppRule built_in(const char* matcher_type, std::string_view value, ProductivityCategory category,
                 int32_t priority) {
    return AppRule{matcher_type, std::string(value), category, priority, true};
}

}  // namespace

std::string_view to_string(ProductivityCategory category) {
    switch (category) {
        case ProductivityCategory::PRODUCTIVE:
            return "PRODUCTIVE";
        case ProductivityCategory::UNPRODUCTIVE:
            return "UNPRODUCTIVE";
        case ProductivityCategory::NEUTRAL:
            break;
    }
    return "NEUTRAL";
}

std::optional<ProductivityCategory> parse_category(std::string_view text) {
    if (text == "PRODUCTIVE") return ProductivityCategory::PRODUCTIVE;
    if (text == "NEUTRAL") return ProductivityCategory::NEUTRAL;
    if (text == "UNPRODUCTIVE") return ProductivityCategory::UNPRODUCTIVE;
    return std::nullopt;
}

json::OrderedJson to_json(const AppRule& rule) {
    json::OrderedJson out = json::OrderedJson::object();
    out["matcher_type"] = rule.matcher_type;
    out["value"] = rule.value;
    out["category"] = std::string(to_string(rule.category));
    out["priority"] = rule.priority;
    out["is_active"] = rule.is_active;
    return out;
}

json::OrderedJson to_json(const std::vector<AppRule>& rules) {
    json::OrderedJson out = json::OrderedJson::array();
    for (const AppRule& rule : rules) out.push_back(to_json(rule));
    return out;
}

ProductivityClassifier ProductivityClassifier::with_default_rules() {
    using enum ProductivityCategory;
    ProductivityClassifier classifier;

    std::vector<AppRule> first;
    for (const char* name :
         {"code.exe", "devenv.exe", "notepad++.exe", "sublime_text.exe", "atom.exe", "vscode.exe",
          "excel.exe", "winword.exe", "powerpnt.exe", "outlook.exe", "teams.exe", "slack.exe",
          "discord.exe", "zoom.exe", "skype.exe"})
        first.push_back(built_in("EXACT", name, PRODUCTIVE, 100));
    first.push_back(built_in("GLOB", "*browser*.exe", NEUTRAL, 50));
    for (std::string_view domain : config::kProductiveRuleDomains)
        first.push_back(built_in("DOMAIN", domain, PRODUCTIVE, 90));
    classifier.add_rules(std::move(first));

    std::vector<AppRule> second;
    for (const char* name : {"steam.exe", "epicgameslauncher.exe", "battle.net.exe", "origin.exe",
                             "uplay.exe", "netflix.exe", "spotify.exe"})
        second.push_back(built_in("EXACT", name, UNPRODUCTIVE, 100));
    for (std::string_view domain : config::kUnproductiveRuleDomains)
        second.push_back(built_in("DOMAIN", domain, UNPRODUCTIVE, 90));
    classifier.add_rules(std::move(second));

    return classifier;
}

void ProductivityClassifier::add_rules(std::vector<AppRule> new_rules) {
    if (new_rules.empty()) return;
    // One stable sort after appending orders the list as a sort after every single rule would:
    // the old list is already sorted and the new rules keep their order among equals.
    rules.insert(rules.end(), std::make_move_iterator(new_rules.begin()),
                 std::make_move_iterator(new_rules.end()));
    std::stable_sort(rules.begin(), rules.end(),
                     [](const AppRule& a, const AppRule& b) { return a.priority > b.priority; });
}

ProductivityCategory ProductivityClassifier::classify_app(
    std::string_view app_name, std::string_view app_id,
    std::optional<std::string_view> window_title) const {
    for (const AppRule& rule : rules) {
        if (!rule.is_active) continue;
        bool matched = false;
        if (rule.matcher_type == "EXACT") {
            matched = matches_any(app_name, app_id, window_title, [&](std::string_view t) {
                return text::equals_ignore_ascii_case(rule.value, t);
            });
        } else if (rule.matcher_type == "GLOB") {
            matched = matches_any(app_name, app_id, window_title,
                                  [&](std::string_view t) { return matches_glob(rule.value, t); });
        } else if (rule.matcher_type == "REGEX") {
            matched = matches_any(app_name, app_id, window_title,
                                  [&](std::string_view t) { return matches_regex(rule.value, t); });
        } else if (rule.matcher_type == "DOMAIN") {
            if (window_title) {
                const std::optional<std::string> domain = extract_domain_from_title(*window_title);
                matched = domain && text::equals_ignore_ascii_case(*domain, rule.value);
            }
        }
        if (matched) return rule.category;
    }
    return default_category;
}

bool ProductivityClassifier::matches_glob(std::string_view pattern, std::string_view text) {
    std::string translated(pattern);
    replace_all(translated, ".", "\\.");
    replace_all(translated, "*", ".*");
    replace_all(translated, "?", ".");
    return search("^" + translated + "$", text);
}

bool ProductivityClassifier::matches_regex(std::string_view pattern, std::string_view text) {
    return search(std::string(pattern), text);
}

std::optional<std::string> ProductivityClassifier::extract_domain_from_title(
    std::string_view window_title) {
    re2::StringPiece run;
    if (!RE2::PartialMatch(window_title, domain_regex(), &run)) return std::nullopt;
    return text::to_lower_unicode(std::string_view(run.data(), run.size()));
}

}  // namespace pelorin_agent::utils::productivity
