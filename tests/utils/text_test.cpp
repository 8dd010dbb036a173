#include "utils/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace pelorin_agent::utils::text {
namespace {

TEST(Text, LossyUtf8ReplacesEachMaximalSubpart) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // 4-byte sequence kept
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},                     // never-valid byte
        {"\xC3", "\xEF\xBF\xBD"},  // truncated at the end
        {"\xE2\x82"
         "x",
         "\xEF\xBF\xBD"
         "x"},                                                     // truncated 3-byte: one U+FFFD
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong: each byte
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: each byte
        {"\xF4\x90\x80\x80", std::string(4 * 3, ' ')},             // above U+10FFFF
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    cases[8].out = "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD";
    for (const auto& c : cases) EXPECT_EQ(decode_utf8_lossy(c.in), c.out);
    // Valid exactly when nothing had to be replaced.
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
    EXPECT_TRUE(is_valid_utf8(""));
}

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"  Mail\n", "Mail"},
        {"\t\r\n\v\f x \v", "x"},
        {"\xC2\xA0Safari\xE3\x80\x80", "Safari"},  // no-break space, ideographic space
        {"\xE2\x80\xA8x\xC2\x85", "x"},            // line separator, next line
        {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},        // zero-width space is not White_Space
        {"a b", "a b"},
        {"   ", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

TEST(Text, StrictUnsignedReader) {
    struct Case {
        const char* in;
        std::optional<uint64_t> want;
    } cases[] = {
        {"120", 120},
        {"+7", 7},
        {"0", 0},
        {"007", 7},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"-1", std::nullopt},
        {"-0", std::nullopt},
        {"+", std::nullopt},
        {"", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"5s", std::nullopt},
        {"++5", std::nullopt},
        {"\xD9\xA5", std::nullopt},  // an Arabic-Indic digit is not ASCII
    };
    for (const auto& c : cases) EXPECT_EQ(parse_unsigned<uint64_t>(c.in), c.want) << c.in;
    EXPECT_EQ(parse_unsigned<uint32_t>("4294967296"), std::nullopt);
    EXPECT_EQ(parse_unsigned<uint32_t>("4294967295"), UINT32_MAX);
}

TEST(Text, AsciiCaseFoldingLeavesOtherBytesAlone) {
    EXPECT_TRUE(equals_ignore_ascii_case("Code.EXE", "code.exe"));
    EXPECT_FALSE(equals_ignore_ascii_case("caf\xC3\x89", "caf\xC3\xA9"));  // É vs é
    EXPECT_FALSE(equals_ignore_ascii_case("code", "code "));
    EXPECT_TRUE(equals_ignore_ascii_case("", ""));
    EXPECT_EQ(ascii_lowercase("MiXeD \xC3\x89"), "mixed \xC3\x89");
}

TEST(Text, UnicodeLowerCase) {
    EXPECT_EQ(to_lower_unicode("GitHub.COM"), "github.com");
    EXPECT_EQ(to_lower_unicode("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");  // ÉTÉ
    EXPECT_EQ(to_lower_unicode("\xC4\xB0"), "i\xCC\x87");                   // İ: full mapping
}

TEST(Text, ControlCharactersAreEscaped) {
    EXPECT_EQ(escape_control("job\n[INFO] forged"), "job\\n[INFO] forged");
    EXPECT_EQ(escape_control("a\x1b[31mb\x7f"), "a\\u{1b}[31mb\\u{7f}");
    EXPECT_EQ(escape_control("\xC2\x85"), "\\u{85}");
    EXPECT_EQ(escape_control("caf\xC3\xA9\t"), "caf\xC3\xA9\\t");
}

}  // namespace
}  // namespace pelorin_agent::utils::text
