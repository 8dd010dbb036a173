#include "utils/regex_dialect.hpp"

#include <gtest/gtest.h>

#include <string>

#include "utils/productivity.hpp"

namespace pelorin_agent::utils::regex_dialect {
namespace {

using productivity::ProductivityClassifier;

const std::string kWs =
    "\\x{9}-\\x{D}\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}-\\x{2029}\\x{202F}"
    "\\x{205F}\\x{3000}";
const std::string kNotWs =
    "\\x{0}-\\x{8}\\x{E}-\\x{1F}\\x{21}-\\x{84}\\x{86}-\\x{9F}\\x{A1}-\\x{167F}\\x{1681}-\\x{1FFF}"
    "\\x{200B}-\\x{2027}\\x{202A}-\\x{202E}\\x{2030}-\\x{205E}\\x{2060}-\\x{2FFF}\\x{3001}-"
    "\\x{D7FF}\\x{E000}-\\x{10FFFF}";
const std::string kNever = "[^\\x{0}-\\x{10FFFF}]";

// The contents of the class that \w becomes.
std::string word() {
    const std::string w = *to_re2("\\w");
    return w.substr(1, w.size() - 2);
}

TEST(RegexDialect, Translation) {
    const std::string w = word(), ww = "[" + w + "]", nw = "[^" + w + "]";
    ASSERT_TRUE(w.starts_with("\\x{30}-\\x{39}\\x{41}-\\x{5A}\\x{5F}\\x{61}-\\x{7A}")) << w;
    const struct {
        std::string in, out;
    } cases[] = {
        {"abc", "abc"},
        {"\\s", "[" + kWs + "]"},
        {"\\S", "[^" + kWs + "]"},
        {"\\w+", ww + "+"},
        {"\\W", nw},
        {"\\d\\D", "\\p{Nd}\\P{Nd}"},
        {"[\\s]", "[" + kWs + "]"},
        {"[^\\w.]", "[^" + w + ".]"},
        {"[\\d]", "[\\p{Nd}]"},
        {"[\\S\\D]", "[" + kNotWs + "\\P{Nd}]"},
        {"[\\s-z]", "[" + kWs + "\\-z]"},
        {"[a-z-]", "[a-z-]"},
        {"\\\\s", "\\\\s"},
        {"\\\\\\s", "\\\\[" + kWs + "]"},
        {"\\Q\\s.\\E\\s", "\\\\s\\.[" + kWs + "]"},
        {"\\Q\\s", "\\\\s"},
        {"[]\\s]", "[]" + kWs + "]"},
        {"[^]]\\s", "[^]][" + kWs + "]"},
        {"[[:alpha:]]\\s", "[[:alpha:]][" + kWs + "]"},
        {"[[:alpha:]\\s]", "[[:alpha:]" + kWs + "]"},
        {"\\x{41}\\p{L}\\.", "\\x{41}\\p{L}\\."},
        {"a\\", "a\\"},
        // (?x): blanks and comments go, escaped ones stay as code points.
        {"(?x) a b # c\n d", "abd"},
        {"(?ix)a b", "(?i)ab"},
        {"(?x-i: a )b c", "(?-i:a)b c"},
        {"(?x)[a b]", "[ab]"},
        {"(?x)a\\ b\\#", "a\\x{20}b\\#"},
        {"(?x)a{1, 3} b", "a{1,3}b"},
        // Counts above 1000, split.
        {"a{1000}", "a{1000}"},
        {"a{1001}", "(?:a){1000}(?:a){1}"},
        {"a{2,2500}?", "(?:a){2}?(?:a){0,1000}?(?:a){0,1000}?(?:a){0,498}?"},
        {"(ab){1500,}", "(ab){1000}(ab){500}(ab)*"},
        {"a{5,1}", "a{5,1}"},
        {"a{12345678901}", "a{12345678901}"},
        {"a{,5}", "a{,5}"},
        // \b and \B where both sides are known.
        {"a\\b-", "a-"},
        {"a\\Bb", "ab"},
        {"a\\bb", "a" + kNever + "b"},
        {"^\\b\\w", "^" + ww},
        {"\\bfoo\\b", "(?:\\A|" + nw + ")foo(?:" + nw + "|\\z)"},
        {"x|\\B-", "x|(?:\\A|" + nw + ")-"},
        {"(?:\\ba|b)", "(?:(?:\\A|" + nw + ")a|b)"},
        // ... and where they are not: RE2's own.
        {".\\b.", ".\\b."},
        {"a?\\ba", "a?\\ba"},
        {"(?:\\ba)+", "(?:\\ba)+"},
        {"x(a|-)\\bx", "x(a|-)\\bx"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_re2(c.in), c.out) << c.in;

    // Beyond what RE2 could compile, nothing.
    std::string many;
    for (int i = 0; i < 400; ++i) many += "\\w";
    EXPECT_EQ(to_re2(many), std::nullopt);
    EXPECT_TRUE(to_re2(many.substr(0, 200)).has_value());
    const auto nested = [](int depth) { return std::string(depth, '(') + std::string(depth, ')'); };
    EXPECT_EQ(to_re2(nested(250)), nested(250));
    EXPECT_EQ(to_re2(nested(100000)), std::nullopt);
    // Counts written out count too: a short pattern may stand for gigabytes inside RE2.
    EXPECT_EQ(to_re2(";f{9,49004900}9"), std::nullopt);
    std::string counts;
    for (int i = 0; i < 3000; ++i) counts += "f{1000}";
    EXPECT_TRUE(to_re2(counts).has_value());
    for (int i = 0; i < 2000; ++i) counts += "f{1000}";
    EXPECT_EQ(to_re2(counts), std::nullopt);
    // So do optional repetitions, which RE2 takes long to compile in numbers.
    EXPECT_TRUE(to_re2("f{0,4000}").has_value());
    EXPECT_TRUE(to_re2("(?:a{0,10}){0,100}").has_value());
    EXPECT_EQ(to_re2("f{0,4001}"), std::nullopt);
    EXPECT_EQ(to_re2(";;f{1,0117628}9"), std::nullopt);
    EXPECT_EQ(to_re2("f{0,1000}f{0,1000}f{0,1000}f{0,1000}f{0,1000}"), std::nullopt);
    EXPECT_EQ(to_re2("(?:a{0,100}){0,40}"), std::nullopt);
    EXPECT_EQ(to_re2("(?:ab){1000}{1000}{1000}{1000}{1000}{1000}{1000}"), std::nullopt);
    std::string flags;
    for (int i = 0; i < 300; ++i) flags += "(?i)";
    EXPECT_EQ(to_re2(flags), flags);
}

TEST(RegexDialect, MatchingAsTheRulesMeanIt) {
    const std::string a1000(1000, 'a'), a1001(1001, 'a');
    std::string ab1001;
    for (int i = 0; i < 1001; ++i) ab1001 += "ab";
    const struct {
        std::string pattern, text;
        bool expected;
    } cases[] = {
        // \b and \B by the Unicode \w.
        {"\\bcaf\u00e9\\b", "caf\u00e9", true},
        {"\\bcaf\u00e9\\b", "un caf\u00e9 noir", true},
        {"\\bcaf\u00e9\\b", "caf\u00e9s", false},
        {"\\bcaf\u00e9\\b", "d\u00e9caf\u00e9", false},
        {"\\b\u00e9t\u00e9\\b", "l'\u00e9t\u00e9", true},
        {"\\bfoo\\b", "foo\u00e9", false},
        {"(?i)\\bCAF\u00c9\\b", "caf\u00e9", true},
        {"\\B\u00e9", "caf\u00e9", true},
        {"\\B\u00e9", "\u00e9", false},
        {"x\\B", "x\u00e9", true},
        {"x\\B", "x-", false},
        {"\\b(chrome|firefox)\\b", "firefox-bin", true},
        {"\\b(chrome|firefox)\\b", "firefox\u00e9", false},
        {"^\\b\u00e9", "\u00e9x", true},
        {"a\\bb", "ab", false},
        {"\\b", "\u00e9", true},
        {"\\b", "--", false},
        {"\\B", "\u00e9", false},
        {"\\B", "\u00e9\u00e9", true},
        {"\\B", "", true},
        {"\\bfoo|bar\\b", "xfoo", false},
        {"\\bfoo|bar\\b", "bar.", true},
        // \w covers Alphabetic, M, Nd, Pc and Join_Control.
        {"^\\w$", "\u216b", true},  // a letter number
        {"^\\w$", "\u24b6", true},  // a circled letter
        {"^\\w$", "\u200d", true},  // zero-width joiner
        {"^\\w$", "-", false},
        {"^\\W$", "\u216b", false},
        {"^[\\w]$", "\u24b6", true},
        // Negated escapes inside classes.
        {"^[\\S]+$", "a\u3000", false},
        {"^[\\S]+$", "ab", true},
        {"^[\\W]$", "\u00e9", false},
        {"^[\\W]$", "!", true},
        {"^[\\D]$", "\u0661", false},
        {"^[\\D]$", "a", true},
        {"^[^\\W\\d]+$", "caf\u00e9", true},
        {"^[^\\W\\d]+$", "caf\u0661", false},
        {"^[\\S\\s]$", "\n", true},
        // (?x).
        {"(?x) a b # c", "ab", true},
        {"(?x) a b", "a b", false},
        {"(?x)a\\ b", "a b", true},
        {"(?x)^[a b]+$", " ", false},
        {"(?x)a#b\nc", "ac", true},
        {"(?x:a b) c", "ab c", true},
        {"(?x:a b) c", "abc", false},
        {"(?x)(?-x) a", " a", true},
        // Counts above 1000.
        {"^a{1001}$", a1001, true},
        {"^a{1001}$", a1000, false},
        {"^(?:ab){1000,1001}$", ab1001, true},
        {"^a{2,1500}$", a1001, true},
        {"^a{1001,}$", a1000 + a1001, true},
        // Left to RE2: nested counts whose product passes 1000 stay refused.
        {"(?:a{2}){600}", a1001 + a1001, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ProductivityClassifier::matches_regex(c.pattern, c.text), c.expected)
            << c.pattern << " on " << c.text.substr(0, 40);
}

}  // namespace
}  // namespace pelorin_agent::utils::regex_dialect
