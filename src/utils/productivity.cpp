#include "utils/productivity.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <iterator>

#include "config/default_rule_domains.hpp"
#include "utils/text.hpp"

namespace pelorin_agent::utils::productivity {
namespace {

// Class contents (no brackets) of the Unicode White_Space property, \w and \d.
constexpr std::string_view kWhiteSpace =
    "\\x{9}-\\x{D}\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}"
    "\\x{205F}\\x{3000}";
constexpr std::string_view kWord = "\\p{L}\\p{M}\\p{Nd}\\p{Pc}";
constexpr std::string_view kDigit = "\\p{Nd}";

std::string_view class_contents(char escape) {
    switch (text::ascii_lower(escape)) {
        case 's':
            return kWhiteSpace;
        case 'w':
            return kWord;
        case 'd':
            return kDigit;
        default:
            return {};
    }
}

bool is_upper_ascii(char c) {
    return c >= 'A' && c <= 'Z';
}

RE2::Options pattern_options() {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingUTF8);
    // Rules come from the backend: a bad pattern simply never matches, silently.
    options.set_log_errors(false);
    return options;
}

// Compiled anew on every call: the classifier keeps no compiled patterns.
bool search(const std::string& pattern, std::string_view text) {
    const RE2 re(widen_unicode_escapes(pattern), pattern_options());
    return re.ok() && RE2::PartialMatch(text, re);
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

const RE2& domain_regex() {
    static const RE2 re("^([^-" + std::string(kWhiteSpace) + "]+)", pattern_options());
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

std::string widen_unicode_escapes(std::string_view p) {
    std::string out;
    out.reserve(p.size());
    bool in_class = false;
    bool class_start = false;  // just after "[" or "[^", where "]" is a literal
    size_t i = 0;
    while (i < p.size()) {
        const char c = p[i];
        if (c == '\\' && i + 1 < p.size()) {
            const char e = p[i + 1];
            i += 2;
            class_start = false;
            if (!in_class && e == 'Q') {
                // Quoted literal text runs to "\E" (or the end) untouched.
                const size_t end = p.find("\\E", i);
                const size_t stop = end == std::string_view::npos ? p.size() : end + 2;
                out.append("\\Q").append(p.substr(i, stop - i));
                i = stop;
                continue;
            }
            const std::string_view contents = class_contents(e);
            if (contents.empty() || (in_class && is_upper_ascii(e))) {
                out.push_back('\\');
                out.push_back(e);
            } else if (in_class) {
                out.append(contents);
                // A "-" after a class escape is a literal, not the start of a range from the
                // expansion's last code point.
                if (i < p.size() && p[i] == '-') {
                    out.append("\\-");
                    ++i;
                }
            } else if (text::ascii_lower(e) == 'd') {
                out.append(is_upper_ascii(e) ? "\\P{Nd}" : "\\p{Nd}");
            } else {
                out.append(is_upper_ascii(e) ? "[^" : "[").append(contents).push_back(']');
            }
            continue;
        }
        if (!in_class && c == '[') {
            in_class = true;
            class_start = true;
            out.push_back(c);
            ++i;
            if (i < p.size() && p[i] == '^') {
                out.push_back('^');
                ++i;
            }
            continue;
        }
        if (in_class) {
            if (c == ']' && !class_start) {
                in_class = false;
            } else if (c == '[' && i + 1 < p.size() && p[i + 1] == ':') {
                // A named class such as [:alpha:] does not close the enclosing class.
                const size_t end = p.find(":]", i + 2);
                if (end != std::string_view::npos) {
                    out.append(p.substr(i, end + 2 - i));
                    i = end + 2;
                    class_start = false;
                    continue;
                }
            }
            class_start = false;
        }
        out.push_back(c);
        ++i;
    }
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
