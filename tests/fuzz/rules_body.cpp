// The backend's answer to GET /api/app-rules: read into rules or refused as a whole, and the
// rules it gives go into a classifier that then classifies an application.
#include "api/app_rules.hpp"
#include "fuzz/fuzz_support.hpp"

using namespace pelorin_agent;
using namespace utils::productivity;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto remote = api::app_rules::parse_remote_rules(fuzzing::as_text(data, size));
    if (!remote) return 0;
    std::vector<AppRule> rules;
    for (const auto& r : *remote) rules.push_back(api::app_rules::to_app_rule(r));
    ProductivityClassifier classifier;
    classifier.add_rules(std::move(rules));
    for (size_t i = 1; i < classifier.rules.size(); ++i)
        fuzzing::check(classifier.rules[i - 1].priority >= classifier.rules[i].priority,
                       "highest priority first");
    (void)classifier.classify_app("Code", "com.example.code", "example.com - Browser");
    (void)classifier.classify_app("", "", std::nullopt);
    return 0;
}
