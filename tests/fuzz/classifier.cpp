// The classifier over rules and an application that both come from outside: the front
// application's name, id and title, then rules of any matcher type, value, priority and state.
// Input: name NUL app id NUL title NUL rule NUL rule ..., each rule "<type letter><value>" (E
// exact, G glob, R regex, D domain, anything else an unknown type), the rule's place giving its
// priority and category. The answer is one of the three categories; a title without a rule of
// its domain changes nothing.
#include "fuzz/fuzz_support.hpp"
#include "utils/productivity.hpp"

using namespace pelorin_agent;
using namespace utils::productivity;

namespace {

constexpr size_t kMaxRules = 16;

std::string matcher_type(char letter) {
    switch (letter) {
        case 'E':
            return "EXACT";
        case 'G':
            return "GLOB";
        case 'R':
            return "REGEX";
        case 'D':
            return "DOMAIN";
        default:
            return std::string(1, letter);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const ProductivityClassifier built_in = ProductivityClassifier::with_default_rules();
    const auto parts = fuzzing::split(fuzzing::as_text(data, size), 3 + kMaxRules);
    const std::string_view name = parts[0], app_id = parts[1], title = parts[2];

    ProductivityClassifier classifier = built_in;
    std::vector<AppRule> rules;
    for (size_t i = 3; i < parts.size(); ++i) {
        if (parts[i].empty()) continue;
        const ProductivityCategory category = i % 3 == 0   ? ProductivityCategory::PRODUCTIVE
                                              : i % 3 == 1 ? ProductivityCategory::NEUTRAL
                                                           : ProductivityCategory::UNPRODUCTIVE;
        rules.push_back(AppRule{matcher_type(parts[i][0]), std::string(parts[i].substr(1)),
                                category, int32_t(i * 37 % 11) - 5, i % 5 != 0});
    }
    classifier.add_rules(std::move(rules));

    (void)classifier.classify_app(name, app_id, std::nullopt);
    (void)classifier.classify_app(name, app_id, title);
    (void)ProductivityClassifier::extract_domain_from_title(title);
    const auto category = classifier.classify_app(name, app_id, title);
    fuzzing::check(parse_category(to_string(category)) == category, "a category of the three");
    return 0;
}
