// Productivity classification of applications: categories, rules and the classifier.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json.hpp"

namespace pelorin_agent::utils::productivity {

enum class ProductivityCategory { PRODUCTIVE, NEUTRAL, UNPRODUCTIVE };

// "PRODUCTIVE", "NEUTRAL" or "UNPRODUCTIVE": the form in JSON, the database and the rules.
std::string_view to_string(ProductivityCategory category);
// The category named by one of those three texts exactly.
std::optional<ProductivityCategory> parse_category(std::string_view text);

struct AppRule {
    std::string matcher_type;  // "EXACT", "GLOB", "REGEX" or "DOMAIN"; any other never matches
    std::string value;
    ProductivityCategory category = ProductivityCategory::NEUTRAL;
    int32_t priority = 0;
    bool is_active = true;
};

// {"matcher_type":…,"value":…,"category":…,"priority":…,"is_active":…} in this order.
json::OrderedJson to_json(const AppRule& rule);
json::OrderedJson to_json(const std::vector<AppRule>& rules);

class ProductivityClassifier {
  public:
    // Highest priority first; equal priorities in the order they were added.
    std::vector<AppRule> rules;
    ProductivityCategory default_category = ProductivityCategory::NEUTRAL;

    // An empty classifier with the 35 built-in rules added in their two batches.
    static ProductivityClassifier with_default_rules();

    void add_rules(std::vector<AppRule> new_rules);

    ProductivityCategory classify_app(std::string_view app_name, std::string_view app_id,
                                      std::optional<std::string_view> window_title) const;

    // The glob as an anchored regular expression ("." literal, "*" any run, "?" one
    // character, everything else as regular-expression syntax). Invalid: false.
    static bool matches_glob(std::string_view pattern, std::string_view text);
    // The pattern unanchored. Invalid: false.
    static bool matches_regex(std::string_view pattern, std::string_view text);
    // The title's leading run up to the first hyphen-minus or white space, lower-cased.
    static std::optional<std::string> extract_domain_from_title(std::string_view window_title);
};

}  // namespace pelorin_agent::utils::productivity
