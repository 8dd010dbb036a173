#include "utils/productivity.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <string>
#include <vector>

#include "config/default_rule_domains.hpp"
#include "support/cpu_time.hpp"

namespace pelorin_agent::utils::productivity {
namespace {

using enum ProductivityCategory;
using Classifier = ProductivityClassifier;

AppRule make(std::string type, std::string value, ProductivityCategory category,
             int32_t priority = 0, bool active = true) {
    return AppRule{std::move(type), std::move(value), category, priority, active};
}

std::vector<std::string> values(const Classifier& c) {
    std::vector<std::string> out;
    for (const AppRule& r : c.rules) out.push_back(r.value);
    return out;
}

TEST(ProductivityCategoryText, RoundTripsAndRejectsOtherSpellings) {
    for (auto c : {PRODUCTIVE, NEUTRAL, UNPRODUCTIVE}) EXPECT_EQ(parse_category(to_string(c)), c);
    EXPECT_EQ(to_string(PRODUCTIVE), "PRODUCTIVE");
    EXPECT_EQ(to_string(NEUTRAL), "NEUTRAL");
    EXPECT_EQ(to_string(UNPRODUCTIVE), "UNPRODUCTIVE");
    for (const char* text : {"", "productive", "Neutral", " NEUTRAL", "UNPRODUCTIVE "})
        EXPECT_EQ(parse_category(text), std::nullopt) << text;
}

TEST(ProductivityJson, RuleKeysInFieldOrderAndListInListOrder) {
    const std::vector<AppRule> rules = {make("REGEX", "a\"b", UNPRODUCTIVE, -7, false),
                                        make("EXACT", "x.exe", PRODUCTIVE, 100)};
    EXPECT_EQ(json::to_compact(to_json(rules[0])),
              R"({"matcher_type":"REGEX","value":"a\"b","category":"UNPRODUCTIVE",)"
              R"("priority":-7,"is_active":false})");
    EXPECT_EQ(json::to_compact(to_json(rules)),
              R"([{"matcher_type":"REGEX","value":"a\"b","category":"UNPRODUCTIVE",)"
              R"("priority":-7,"is_active":false},{"matcher_type":"EXACT","value":"x.exe",)"
              R"("category":"PRODUCTIVE","priority":100,"is_active":true}])");
    EXPECT_EQ(json::to_compact(to_json(std::vector<AppRule>{})), "[]");
}

TEST(ProductivityDefaults, BuiltInRulesInPriorityThenInsertionOrder) {
    const Classifier c = Classifier::with_default_rules();
    EXPECT_EQ(c.default_category, NEUTRAL);
    ASSERT_EQ(c.rules.size(), 35u);

    struct Row {
        const char* type;
        ProductivityCategory category;
        int32_t priority;
        std::string value;
    };
    std::vector<Row> expect;
    for (const char* n : {"code.exe", "devenv.exe", "notepad++.exe", "sublime_text.exe", "atom.exe",
                          "vscode.exe", "excel.exe", "winword.exe", "powerpnt.exe", "outlook.exe",
                          "teams.exe", "slack.exe", "discord.exe", "zoom.exe", "skype.exe"})
        expect.push_back({"EXACT", PRODUCTIVE, 100, n});
    for (const char* n : {"steam.exe", "epicgameslauncher.exe", "battle.net.exe", "origin.exe",
                          "uplay.exe", "netflix.exe", "spotify.exe"})
        expect.push_back({"EXACT", UNPRODUCTIVE, 100, n});
    for (std::string_view d : config::kProductiveRuleDomains)
        expect.push_back({"DOMAIN", PRODUCTIVE, 90, std::string(d)});
    for (std::string_view d : config::kUnproductiveRuleDomains)
        expect.push_back({"DOMAIN", UNPRODUCTIVE, 90, std::string(d)});
    expect.push_back({"GLOB", NEUTRAL, 50, "*browser*.exe"});

    ASSERT_EQ(expect.size(), c.rules.size());
    for (size_t i = 0; i < c.rules.size(); ++i) {
        const AppRule& r = c.rules[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(r.matcher_type, expect[i].type);
        EXPECT_EQ(r.category, expect[i].category);
        EXPECT_EQ(r.priority, expect[i].priority);
        EXPECT_EQ(r.value, expect[i].value);
        EXPECT_TRUE(r.is_active);
    }

    // Domains: bare lower-case host names; two labels, but three for the documentation hosts.
    for (size_t i = 22; i < 34; ++i) {
        const std::string& d = c.rules[i].value;
        SCOPED_TRACE(d);
        const bool documentation = i == 24 || i == 25;
        EXPECT_EQ(std::count(d.begin(), d.end(), '.'), documentation ? 2 : 1);
        EXPECT_TRUE(std::all_of(d.begin(), d.end(), [](char ch) {
            return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '.' || ch == '-';
        }));
        EXPECT_NE(d.front(), '.');
        EXPECT_NE(d.back(), '.');
    }
}

TEST(ProductivityAddRules, StableByPriorityDescendingIncludingNegatives) {
    Classifier c;
    c.add_rules({make("EXACT", "a0", NEUTRAL, 0), make("EXACT", "b-5", NEUTRAL, -5),
                 make("EXACT", "c3", NEUTRAL, 3), make("EXACT", "d0", NEUTRAL, 0)});
    EXPECT_EQ(values(c), (std::vector<std::string>{"c3", "a0", "d0", "b-5"}));

    c.add_rules({});
    EXPECT_EQ(values(c), (std::vector<std::string>{"c3", "a0", "d0", "b-5"}));

    c.add_rules({make("EXACT", "e-5", NEUTRAL, -5), make("EXACT", "fmin", NEUTRAL, INT32_MIN),
                 make("EXACT", "g3", NEUTRAL, 3), make("EXACT", "hmax", NEUTRAL, INT32_MAX),
                 make("EXACT", "i0", NEUTRAL, 0), make("EXACT", "j-1", NEUTRAL, -1)});
    EXPECT_EQ(values(c), (std::vector<std::string>{"hmax", "c3", "g3", "a0", "d0", "i0", "j-1",
                                                   "b-5", "e-5", "fmin"}));
}

TEST(ProductivityAddRules, OneBatchOrdersAsOneRuleAtATime) {
    const std::vector<AppRule> first = {make("EXACT", "a", NEUTRAL, 5),
                                        make("GLOB", "b", NEUTRAL, 0),
                                        make("EXACT", "c", NEUTRAL, 5)};
    const std::vector<AppRule> batch = {
        make("REGEX", "d", NEUTRAL, 0), make("EXACT", "e", NEUTRAL, 7),
        make("EXACT", "f", NEUTRAL, 5), make("DOMAIN", "g", NEUTRAL, -3),
        make("EXACT", "h", NEUTRAL, 7), make("EXACT", "i", NEUTRAL, 0, false),
        make("GLOB", "j", NEUTRAL, -3), make("EXACT", "k", NEUTRAL, INT32_MAX)};
    Classifier one_by_one, whole;
    one_by_one.add_rules(first);
    whole.add_rules(first);
    for (const AppRule& r : batch) one_by_one.add_rules({r});
    whole.add_rules(batch);
    EXPECT_EQ(values(whole), values(one_by_one));
    EXPECT_EQ(values(whole),
              (std::vector<std::string>{"k", "e", "h", "a", "c", "f", "b", "d", "i", "g", "j"}));
}

TEST(ProductivityAddRules, TwentyThousandRulesAreAddedQuickly) {
    std::vector<AppRule> rules;
    for (int n = 0; n < 20000; ++n)
        rules.push_back(make("EXACT", std::to_string(n), NEUTRAL, (n * 7919) % 101 - 50));
    Classifier c;
    const auto start = testing::thread_cpu_time();
    c.add_rules(rules);
    EXPECT_LT(testing::thread_cpu_time() - start, std::chrono::seconds(1));
    ASSERT_EQ(c.rules.size(), 20000u);
    EXPECT_TRUE(
        std::is_sorted(c.rules.begin(), c.rules.end(), [](const AppRule& a, const AppRule& b) {
            return a.priority > b.priority ||
                   (a.priority == b.priority && std::stoi(a.value) < std::stoi(b.value));
        }));
}

struct ClassifyCase {
    const char* label;
    std::vector<AppRule> rules;
    std::string name, id;
    std::optional<std::string> title;
    ProductivityCategory expected;
};

void run_cases(const std::vector<ClassifyCase>& cases) {
    for (const auto& k : cases) {
        Classifier c;
        c.add_rules(k.rules);
        const std::optional<std::string_view> title =
            k.title ? std::optional<std::string_view>(*k.title) : std::nullopt;
        EXPECT_EQ(c.classify_app(k.name, k.id, title), k.expected) << k.label;
    }
}

TEST(ProductivityClassify, RuleListBasicsAndExactMatching) {
    const AppRule exact_p = make("EXACT", "tool.exe", PRODUCTIVE);
    run_cases({
        {"no rules", {}, "tool.exe", "tool.exe", "tool.exe", NEUTRAL},
        {"all inactive",
         {make("EXACT", "tool.exe", PRODUCTIVE, 0, false)},
         "tool.exe",
         "",
         {},
         NEUTRAL},
        {"inactive skipped, later active decides",
         {make("EXACT", "tool.exe", PRODUCTIVE, 9, false), make("REGEX", "tool", UNPRODUCTIVE, 1)},
         "tool.exe",
         "",
         {},
         UNPRODUCTIVE},
        {"first match wins by priority",
         {make("EXACT", "tool.exe", UNPRODUCTIVE, 1), make("EXACT", "tool.exe", PRODUCTIVE, 2)},
         "tool.exe",
         "",
         {},
         PRODUCTIVE},
        {"name", {exact_p}, "TOOL.exe", "x", "y", PRODUCTIVE},
        {"application id", {exact_p}, "x", "Tool.Exe", {}, PRODUCTIVE},
        {"title", {exact_p}, "x", "y", "tool.EXE", PRODUCTIVE},
        {"no substring match", {exact_p}, "mytool.exe", "tool.exe.bak", "tool", NEUTRAL},
        {"ASCII fold only: capital E-acute differs",
         {make("EXACT", "caf\u00e9.exe", PRODUCTIVE)},
         "CAF\u00c9.EXE",
         "",
         {},
         NEUTRAL},
        {"ASCII fold only: small e-acute kept",
         {make("EXACT", "caf\u00e9.exe", PRODUCTIVE)},
         "CAF\u00e9.EXE",
         "",
         {},
         PRODUCTIVE},
        {"empty value, empty name", {make("EXACT", "", PRODUCTIVE)}, "", "id", {}, PRODUCTIVE},
        {"empty value, empty id", {make("EXACT", "", PRODUCTIVE)}, "n", "", {}, PRODUCTIVE},
        {"empty value, empty title", {make("EXACT", "", PRODUCTIVE)}, "n", "i", "", PRODUCTIVE},
        {"empty value, nothing empty", {make("EXACT", "", PRODUCTIVE)}, "n", "i", {}, NEUTRAL},
        {"unknown matcher type",
         {make("exact", "tool.exe", PRODUCTIVE)},
         "tool.exe",
         "",
         {},
         NEUTRAL},
        {"matcher type is case-sensitive", {make("Regex", "", PRODUCTIVE)}, "a", "", {}, NEUTRAL},
    });
}

TEST(ProductivityClassify, PatternRules) {
    run_cases({
        {"glob on name",
         {make("GLOB", "*browser*.exe", PRODUCTIVE)},
         "mybrowser.exe",
         "",
         {},
         PRODUCTIVE},
        {"glob on title",
         {make("GLOB", "*browser*.exe", PRODUCTIVE)},
         "a",
         "b",
         "browser.exe",
         PRODUCTIVE},
        {"glob is case-sensitive",
         {make("GLOB", "*browser*.exe", PRODUCTIVE)},
         "MyBrowser.exe",
         "",
         {},
         NEUTRAL},
        {"invalid glob never matches, next rule decides",
         {make("GLOB", "(tool*", PRODUCTIVE, 5), make("EXACT", "(tool", UNPRODUCTIVE)},
         "(tool",
         "",
         {},
         UNPRODUCTIVE},
        {"regex unanchored", {make("REGEX", "code", PRODUCTIVE)}, "vscode.exe", "", {}, PRODUCTIVE},
        {"regex on id",
         {make("REGEX", "^com\\.acme\\.", PRODUCTIVE)},
         "Acme",
         "com.acme.edit",
         {},
         PRODUCTIVE},
        {"regex case-sensitive",
         {make("REGEX", "CODE", PRODUCTIVE)},
         "vscode.exe",
         "",
         {},
         NEUTRAL},
        {"regex inline case flag",
         {make("REGEX", "(?i)CODE", PRODUCTIVE)},
         "vscode.exe",
         "",
         {},
         PRODUCTIVE},
        {"empty regex matches all", {make("REGEX", "", PRODUCTIVE)}, "", "", {}, PRODUCTIVE},
        {"invalid regex never matches",
         {make("REGEX", "[code", PRODUCTIVE)},
         "[code",
         "",
         {},
         NEUTRAL},
    });
}

TEST(ProductivityClassify, DomainRules) {
    const AppRule gh = make("DOMAIN", "github.com", PRODUCTIVE);
    run_cases({
        {"mixed case domain, space, hyphen",
         {gh},
         "b",
         "i",
         "GitHub.com - Pull requests",
         PRODUCTIVE},
        {"no title", {gh}, "github.com", "github.com", {}, NEUTRAL},
        {"one word title", {gh}, "b", "i", "GITHUB.COM", PRODUCTIVE},
        {"colon stays in the run", {gh}, "b", "i", "github.com: Issues", NEUTRAL},
        {"extra label in front", {gh}, "b", "i", "gist.github.com - x", NEUTRAL},
        {"leading space", {gh}, "b", "i", " github.com - x", NEUTRAL},
        {"leading hyphen", {gh}, "b", "i", "-github.com", NEUTRAL},
        {"ideographic space ends the run", {gh}, "b", "i", "github.com\u3000x", PRODUCTIVE},
        {"rule value compared ignoring ASCII case",
         {make("DOMAIN", "GitHub.COM", PRODUCTIVE)},
         "b",
         "i",
         "github.com - x",
         PRODUCTIVE},
        {"title lower-cased by Unicode rules",
         {make("DOMAIN", "\u00e9cole.fr", PRODUCTIVE)},
         "b",
         "i",
         "\u00c9COLE.FR - x",
         PRODUCTIVE},
    });
}

TEST(ProductivityClassify, BuiltInRules) {
    const Classifier c = Classifier::with_default_rules();
    const std::string& code_host = c.rules[22].value;
    const std::string& video = c.rules[26].value;
    struct Case {
        std::string name;
        std::optional<std::string> title;
        ProductivityCategory expected;
    } cases[] = {
        {"Code.EXE", {}, PRODUCTIVE},
        {"code.\u00c9XE", {}, NEUTRAL},
        {"Code", {}, NEUTRAL},
        {"STEAM.exe", {}, UNPRODUCTIVE},
        {"Firefox", "Active Window", NEUTRAL},
        {"Firefox", code_host + " - Pull requests", PRODUCTIVE},
        {"Firefox", video + " - Video", UNPRODUCTIVE},
        {"Firefox", code_host + ":", NEUTRAL},
        {"Firefox", "Dashboard", NEUTRAL},
        // Executable names are tried before domains.
        {"steam.exe", code_host + " - x", UNPRODUCTIVE},
        {"code.exe", video + " - x", PRODUCTIVE},
    };
    for (const auto& k : cases) {
        const std::optional<std::string_view> title =
            k.title ? std::optional<std::string_view>(*k.title) : std::nullopt;
        EXPECT_EQ(c.classify_app(k.name, "", title), k.expected)
            << k.name << " / " << k.title.value_or("-");
    }
}

TEST(ProductivityGlob, TranslationAndMatching) {
    struct Case {
        const char* pattern;
        const char* text;
        bool expected;
    } cases[] = {
        {"*browser*.exe", "mybrowser.exe", true},
        {"*browser*.exe", "browser.exe", true},
        {"*browser*.exe", "MyBrowser.exe", false},
        {"*browser*.exe", "browser.exe.bak", false},
        {"*browser*.exe", "browserXexe", false},  // "." is literal
        {"*browser*.exe", "x\nbrowser.exe", false},
        {"a?c", "abc", true},
        {"a?c", "a\u00e9c", true},  // one character, two bytes
        {"a?c", "ac", false},
        {"a?c", "abbc", false},
        {"a?c", "a\nc", false},
        {"a*c", "abbbc", true},
        {"a*c", "ac", true},
        {"a*c", "ab\nbc", false},
        {"", "", true},
        {"", "x", false},
        {"(tool*", "(tool", false},
        {"(tool*", "tool", false},
        {"[ab]x.exe", "bx.exe", true},  // regular-expression syntax passes through
        {"[ab]x.exe", "cx.exe", false},
        {"a+b", "aaab", true},
        {"one|two", "one", true},
        {"(?i)abc", "ABC", false},  // "?" became "."
        {"(?i)abc", "(xi)abc", false},
        {"(?i)abc", "xiabc", true},
        {"a\\.b", "a\\xb", true},  // "\." became "\\." : a backslash, then any character
        {"a\\.b", "a.b", false},
        {"a\\sb", "a\u3000b", true},
        {"a\\sb", "a\u00a0b", true},
        {"a\\sb", "a\u200bb", false},
    };
    for (const auto& k : cases)
        EXPECT_EQ(Classifier::matches_glob(k.pattern, k.text), k.expected)
            << k.pattern << " on " << k.text;
}

TEST(ProductivityRegex, DialectAndInvalidPatterns) {
    struct Case {
        const char* pattern;
        const char* text;
        bool expected;
    } cases[] = {
        {"code", "vscode.exe", true},
        {"^code", "vscode.exe", false},
        {"VS", "vscode.exe", false},
        {"(?i)^VS", "vscode.exe", true},
        {"", "", true},
        {"", "anything", true},
        {"[abc", "a", false},
        {"(abc", "abc", false},
        {"(?=a)a", "a", false},   // look-ahead
        {"(a)\\1", "aa", false},  // back-reference
        {"a.b", "a\nb", false},
        {"^b", "a\nb", false},
        {"a$", "a\n", false},
        {"a|^b", "xb", false},
        // Unicode-aware classes.
        {"\\s", "\u3000", true},
        {"\\s", "\u2028", true},
        {"\\s", "\u200b", false},
        {"^\\S+$", "a\u00a0b", false},
        {"^\\S+$", "ab", true},
        {"^\\w+$", "caf\u00e9", true},
        {"^\\w+$", "nai\u0308ve_1", true},
        {"^\\w+$", "a-b", false},
        {"^\\W$", "\u00e9", false},
        {"^\\W$", "!", true},
        {"^\\d+$", "\u0661\u0662", true},
        {"^\\D$", "\u0661", false},
        {"^[\\s]+$", "\u0085\u1680", true},
        {"^[^\\s]+$", "a\u3000", false},
        {"^[\\w.]+$", "\u00e9.x", true},
        {"^[\\s-z]+$", "- z", true},  // "-" after a class escape stays literal
        {"^[\\s-z]+$", "y", false},
        {"^[[:alpha:]\\s]+$", "ab c", true},
        {"^[]\\s]+$", "] ]", true},
        {"\\\\s", "\\s", true},  // escaped backslash, then a plain "s"
        {"\\\\s", " ", false},
        {"\\Q\\s\\E", "\\s", true},
        {"\\Q\\s\\E", " ", false},
    };
    for (const auto& k : cases)
        EXPECT_EQ(Classifier::matches_regex(k.pattern, k.text), k.expected)
            << k.pattern << " on " << k.text;
}

TEST(ProductivityDomain, ExtractLeadingRunLowerCased) {
    struct Case {
        const char* title;
        std::optional<std::string> expected;
    } cases[] = {
        {"GitHub.com - Pull requests", "github.com"},
        {"GitHub.Com-x", "github.com"},
        {"Dashboard", "dashboard"},
        {"github.com: Issues", "github.com:"},
        {"a\tb", "a"},
        {"a\u2028b", "a"},
        {"a\u00a0b", "a"},
        {"a\u200bb", "a\u200bb"},  // zero-width space is not white space
        {"a\u2013b", "a\u2013b"},  // only the hyphen-minus ends the run
        {"\u00c9COLE.FR x", "\u00e9cole.fr"},
        {"\u212aelvin.org", "kelvin.org"},  // Kelvin sign folds by Unicode rules
        {"", std::nullopt},
        {" github.com", std::nullopt},
        {"-github.com", std::nullopt},
        {"\u3000x", std::nullopt},
        {"\nx", std::nullopt},
    };
    for (const auto& k : cases)
        EXPECT_EQ(Classifier::extract_domain_from_title(k.title), k.expected) << k.title;
}

}  // namespace
}  // namespace pelorin_agent::utils::productivity
